/*
 * Compiles a template into closures that append to an output string, and runs them.
 * `TemplateParser` makes one `Statement` of each piece of text, interpolation or tag, and a tag
 * with a body holds the statements inside it. Blocks are stored by name in the `Template`, so that
 * `run_block` can choose among the definitions of a page and its layouts. `render_template` runs
 * the page first and then the layouts that `extends` adds to the `Lineage` along the way.
 * Everything that a statement needs reaches it through its `Frame`.
 */
#include "platform/jinja/template.h"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

#include "platform/jinja/environment.h"
#include "platform/jinja/expression.h"
#include "platform/jinja/nesting.h"

namespace tavrinox::jinja {

// A template and the layouts it extends, itself first.
struct Lineage {
    // Grows while the templates run. A lower index is nearer to the page and wins when several
    // define the same block.
    std::vector<const Template*> templates;
    // What they set at their top level. Blocks see this, but not the variables of a loop around them.
    Scope top_level;
};

// Where a statement runs.
struct Frame {
    // References only, so a copy of a frame still works on the same rendering, scope and output.
    // `within` and `into` exchange one of them and keep the rest.
    Rendering& rendering;
    Lineage& lineage;
    Scope& scope;
    std::string& output;

    Frame within(Scope& inner) const { return {rendering, lineage, inner, output}; }
    Frame into(std::string& other) const { return {rendering, lineage, scope, other}; }
};

namespace {

using Assignments = std::vector<std::pair<std::string, Expression>>;

void run(const Body& body, Frame frame)
{
    // The counter belongs to the whole rendering, so a macro that calls itself or a template that
    // includes itself also ends at the limit.
    const Nesting nesting(frame.rendering.depth);
    for (const Statement& statement : body)
        statement(frame);
}

// Runs the first definition of the block that is found from `generation` upwards.
void run_block(const std::string& name, std::size_t generation, const Frame& frame)
{
    for (; generation < frame.lineage.templates.size(); ++generation) {
        const auto& blocks = frame.lineage.templates[generation]->blocks;
        const auto block = blocks.find(name);
        if (block == blocks.end())
            continue;

        Scope scope(&frame.lineage.top_level);
        // Continues the search one generation up. If the page (0) and its layout (1) both define
        // `title`, `super()` in the page's block starts at 1. The text is collected apart from the
        // output and returned as markup, because its values have already been through escaping.
        // The captured references hold until `run` below returns.
        scope.set("super", Value::callable([&](const Arguments&) {
                      std::string inherited;
                      run_block(name, generation + 1, frame.into(inherited));
                      return Value::markup(std::move(inherited));
                  }));
        run(block->second, frame.within(scope));
        return;
    }
    // Reached when `super()` is called in the outermost definition of a block.
    throw ValueError(fmt::format("no layout has a block '{}'", name));
}

struct Loop {
    std::vector<std::string> names;
    Expression sequence;
    Body body;
    Body if_empty;

    void operator()(Frame& frame) const
    {
        const auto elements = sequence(frame.scope).elements();
        // The `else` body runs here, and the loop below then makes no pass.
        if (elements.empty()) {
            Scope scope(&frame.scope);
            run(if_empty, frame.within(scope));
        }
        for (std::size_t index = 0; index < elements.size(); ++index) {
            Scope scope(&frame.scope);
            // In the second pass over three elements, `index` is 2, `index0` is 1, `first` and
            // `last` are false and `length` is 3.
            scope.set("loop",
                      Value(Json{{"index", index + 1},
                                 {"index0", index},
                                 {"first", index == 0},
                                 {"last", index + 1 == elements.size()},
                                 {"length", elements.size()}}));
            unpack(elements[index], scope);
            run(body, frame.within(scope));
        }
    }

    void unpack(const Value& element, Scope& scope) const
    {
        // A single name takes the element whole, even if it is a list. Several names need exactly
        // as many parts: `for a, b in [[1, 2, 3]]` fails with three values for two names.
        const auto parts = names.size() == 1 ? std::vector{element} : element.elements();
        if (parts.size() != names.size())
            throw ValueError(fmt::format("cannot unpack {} values into {} names", parts.size(), names.size()));
        for (std::size_t index = 0; index < names.size(); ++index)
            scope.set(names[index], parts[index]);
    }
};

struct Macro {
    std::string name;
    Assignments parameters; // The expression is the default, if there is one.
    Body body;

    // A macro cannot leave the scope that defines it, so what `frame` refers to outlives it.
    void operator()(Frame& frame) const
    {
        // `this` points into the parsed template, which therefore has to stay alive as long as the
        // macro can be called.
        frame.scope.set(name,
                        Value::callable([this, frame](const Arguments& arguments) { return call(frame, arguments); }));
    }

    Value call(const Frame& definition, const Arguments& arguments) const
    {
        if (arguments.positional.size() + arguments.keywords.size() > parameters.size())
            throw ValueError(fmt::format("too many arguments for macro '{}'", name));

        // The parent is the scope where the macro was defined, so the body does not see the
        // variables of its caller.
        Scope scope(&definition.scope);
        for (std::size_t index = 0; index < parameters.size(); ++index) {
            const auto& [parameter, fallback] = parameters[index];
            // Defaults are evaluated in the new scope, from left to right, so in `macro m(a, b=a)`
            // the second can use the first. They are evaluated even when an argument is given. A
            // parameter with neither gets an empty value.
            scope.set(parameter, arguments.get(index, parameter, fallback ? fallback(scope) : Value()));
        }
        std::string output;
        // The body writes to its own string, so that the call gives a value that filters and
        // operators can use.
        run(body, definition.within(scope).into(output));
        return Value::markup(std::move(output));
    }
};

class TemplateParser {
public:
    TemplateParser(const std::string& name, std::string_view source)
        : name_(name)
        , tokens_(name, source)
    {
    }

    // Can be called once, as the result is moved out.
    Template parse()
    {
        try {
            while (tokens_.peek().kind != Token::Kind::end)
                result_.body.push_back(statement());
        } catch (const ValueError& error) {
            // The line is that of the token where reading stopped. Errors of the scanner come
            // earlier, from the constructor, and carry their own line.
            throw TemplateError(name_, tokens_.peek().line, error.what());
        }
        return std::move(result_);
    }

private:
    Statement statement()
    {
        if (tokens_.peek().kind == Token::Kind::text)
            return [text = tokens_.take().text](Frame& frame) { frame.output += text; };

        // Noted before the tag is read, so that an error while rendering names the line where the
        // tag begins.
        const int line = tokens_.peek().line;
        return [name = name_, line, action = tokens_.at("{{") ? interpolation() : tag()](Frame& frame) {
            try {
                action(frame);
            } catch (const TemplateError&) {
                // Already has the name and line of an inner statement, perhaps in another
                // template, which is more exact than this one.
                throw;
            } catch (const std::exception& error) {
                throw TemplateError(name, line, error.what());
            }
        };
    }

    Statement interpolation()
    {
        tokens_.expect("{{");
        Expression value = parse_expression(tokens_);
        tokens_.expect("}}");
        return [value = std::move(value)](Frame& frame) { frame.output += value(frame.scope).html(); };
    }

    Statement tag()
    {
        using Reader = Statement (TemplateParser::*)();
        // `raw` is absent because the scanner has already turned it into text. A stray `endif` or
        // `else` is not found here either and ends in the error below.
        static const std::map<std::string_view, Reader> readers{
            {"block", &TemplateParser::block}, {"extends", &TemplateParser::extends}, {"for", &TemplateParser::loop},
            {"if", &TemplateParser::branch},   {"include", &TemplateParser::include}, {"macro", &TemplateParser::macro},
            {"set", &TemplateParser::set},     {"with", &TemplateParser::with},
        };
        tokens_.expect("{%");
        const std::string keyword = tokens_.expect_name();
        const auto reader = readers.find(keyword);
        if (reader == readers.end())
            throw ValueError(fmt::format("unexpected '{}'", keyword));
        // Each reader starts after its keyword and stops before the `%}` of its last tag, which is
        // taken here.
        Statement result = (this->*reader->second)();
        tokens_.expect("%}");
        return result;
    }

    // Reads from the end of the current tag up to the keyword of the next tag that has one of `keywords`.
    Body body_until(std::initializer_list<std::string_view> keywords)
    {
        // Besides limiting the depth, this tells `block` and `extends` whether they stand at the
        // top level.
        const Nesting nesting(depth_);
        const auto is_next = [this](std::string_view keyword) { return tokens_.at("{%") && tokens_.at(keyword, 1); };
        tokens_.expect("%}");
        Body body;
        while (std::ranges::none_of(keywords, is_next)) {
            // Makes the message name the missing keyword, as in "expected 'endif', found the end
            // of the template".
            if (tokens_.peek().kind == Token::Kind::end)
                tokens_.fail(fmt::format("'{}'", *keywords.begin()));
            body.push_back(statement());
        }
        // The keyword itself stays unread, so that the caller can see which one ended the body.
        tokens_.expect("{%");
        return body;
    }

    Body body_closed_by(std::string_view keyword)
    {
        Body body = body_until({keyword});
        tokens_.expect(keyword);
        return body;
    }

    Statement block()
    {
        const std::string name = tokens_.expect_name();
        // The body goes to `blocks`, and the statement keeps only the name, so that a template
        // further down can replace the content.
        if (!result_.blocks.emplace(name, body_closed_by("endblock")).second)
            throw ValueError(fmt::format("block '{}' is defined twice", name));
        // The name may be repeated, as in `{% endblock title %}`. A different one is left unread
        // and fails at the `%}`.
        tokens_.accept(name);
        // In a template that extends another, a block at the top level runs only where the layout places it.
        if (extends_ && depth_ == 0)
            return [](Frame&) { };
        return [name](Frame& frame) { run_block(name, 0, frame); };
    }

    Statement extends()
    {
        if (extends_ || depth_ > 0)
            throw ValueError("'extends' must stand once, at the top level");
        extends_ = true;
        // The layout is only queued here. The rest of this body still runs, so a later `set` takes
        // effect, and `render_template` then moves on to the layout.
        return [name = parse_expression(tokens_)](Frame& frame) {
            const Template* layout = &frame.rendering.load(name(frame.scope).text());
            // Comparing addresses is enough, since the environment gives the same object for the
            // same name. Without this check, two templates extending each other would be queued
            // forever.
            if (std::ranges::count(frame.lineage.templates, layout) != 0)
                throw ValueError("the template extends itself");
            frame.lineage.templates.push_back(layout);
        };
    }

    Statement loop()
    {
        Loop result;
        result.names.push_back(tokens_.expect_name());
        while (tokens_.accept(","))
            result.names.push_back(tokens_.expect_name());
        tokens_.expect("in");
        result.sequence = parse_expression(tokens_);
        result.body = body_until({"endfor", "else"});
        if (tokens_.take().text == "else")
            result.if_empty = body_closed_by("endfor");
        return result;
    }

    Statement branch()
    {
        Expression condition = parse_expression(tokens_);
        Body chosen = body_until({"endif", "elif", "else"});
        Body otherwise;
        const std::string keyword = tokens_.take().text;
        // The recursive call reads the rest of the chain with its one `endif`, and becomes the
        // sole statement of the `else` side. Each `elif` therefore runs one level deeper and
        // counts towards the nesting limit.
        if (keyword == "elif")
            otherwise.push_back(branch());
        else if (keyword == "else")
            otherwise = body_closed_by("endif");
        // No new scope is made, so a `set` inside an `if` acts on the surrounding one.
        return [condition = std::move(condition), chosen = std::move(chosen), otherwise = std::move(otherwise)](
                   Frame& frame) { run(condition(frame.scope).is_true() ? chosen : otherwise, frame); };
    }

    Statement include()
    {
        // The included template sees the current variables but gets a lineage of its own, so it
        // can extend a layout without touching the blocks of this one.
        return [name = parse_expression(tokens_)](Frame& frame) {
            render_template(frame.rendering.load(name(frame.scope).text()), frame.rendering, frame.scope, frame.output);
        };
    }

    Statement macro()
    {
        Macro result;
        result.name = tokens_.expect_name();
        tokens_.expect("(");
        while (!tokens_.accept(")")) {
            if (!result.parameters.empty())
                tokens_.expect(",");
            std::string name = tokens_.expect_name();
            // A null expression marks a parameter without a default.
            result.parameters.emplace_back(std::move(name), tokens_.accept("=") ? parse_expression(tokens_) : nullptr);
        }
        result.body = body_closed_by("endmacro");
        return result;
    }

    Assignments::value_type assignment()
    {
        std::string name = tokens_.expect_name();
        tokens_.expect("=");
        return {std::move(name), parse_expression(tokens_)};
    }

    Statement set()
    {
        return
            [variable = assignment()](Frame& frame) { frame.scope.set(variable.first, variable.second(frame.scope)); };
    }

    Statement with()
    {
        Assignments variables;
        while (!tokens_.at("%}")) {
            if (!variables.empty())
                tokens_.expect(",");
            variables.push_back(assignment());
        }
        return [variables = std::move(variables), body = body_closed_by("endwith")](Frame& frame) {
            Scope scope(&frame.scope);
            // The values are evaluated in the outer scope: in `with a=1, b=a`, `b` gets the `a`
            // from outside.
            for (const auto& [name, value] : variables)
                scope.set(name, value(frame.scope));
            run(body, frame.within(scope));
        };
    }

    // Must outlive the parser. The statements outlive it in turn and keep copies.
    const std::string& name_;
    Tokens tokens_;
    Template result_;
    bool extends_ = false;
    // Bodies being read around the current tag; 0 means the top level.
    int depth_ = 0;
};

} // namespace

Template parse_template(const std::string& name, std::string_view source)
{
    return TemplateParser(name, source).parse();
}

void render_template(const Template& page, Rendering& rendering, const Scope& variables, std::string& output)
{
    Lineage lineage{{&page}, Scope(&variables)};
    // An including template may already have written to `output`. Cutting back to this length
    // drops only what this template and its inner layouts wrote.
    const std::size_t start = output.size();
    // `extends` adds the layout to the lineage. Only what the outermost layout writes is kept.
    for (std::size_t generation = 0; generation < lineage.templates.size(); ++generation) {
        output.resize(start);
        // All generations share `top_level`, so what the page has set is there when its layout
        // runs.
        run(lineage.templates[generation]->body, {rendering, lineage, lineage.top_level, output});
    }
}

} // namespace tavrinox::jinja
