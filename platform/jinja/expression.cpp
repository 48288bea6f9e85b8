/*
 * Turns the tokens of one expression into nested closures by recursive descent. Each level of the
 * parser reads its operands with the next tighter level and captures them in an `Expression`,
 * which can then be evaluated many times against different scopes. Operators, filters, methods and
 * tests are looked up while parsing, so an unknown one fails before anything is rendered.
 * Variables are looked up at evaluation. The levels share the token cursor, and each leaves it
 * behind what it has read.
 */
#include "platform/jinja/expression.h"

#include <algorithm>
#include <initializer_list>

#include "platform/jinja/builtins.h"
#include "platform/jinja/nesting.h"

namespace tavrinox::jinja {

namespace {

struct ArgumentList {
    std::vector<Expression> positional;
    std::vector<std::pair<std::string, Expression>> keywords;

    Arguments evaluate(const Scope& scope) const
    {
        Arguments arguments;
        for (const Expression& argument : positional)
            arguments.positional.push_back(argument(scope));
        for (const auto& [name, argument] : keywords)
            arguments.keywords.emplace_back(name, argument(scope));
        return arguments;
    }
};

Expression constant(Value value)
{
    return [value = std::move(value)](const Scope&) { return value; };
}

Expression negation(Expression operand)
{
    return [operand = std::move(operand)](const Scope& scope) { return Value(!operand(scope).is_true()); };
}

Expression operation(std::string_view symbol, Expression left, Expression right)
{
    // The operator is found now and not at evaluation, so `symbol` need not outlive this call.
    // Both operands are evaluated before it is applied, which is why `or` and `and` are built in
    // `short_circuit` instead.
    return [apply = find_operator(symbol), left = std::move(left), right = std::move(right)](const Scope& scope) {
        return apply(left(scope), right(scope));
    };
}

Expression application(Builtin builtin, Expression subject, ArgumentList arguments)
{
    // The arguments are evaluated whatever the subject turns out to be: `x|default(y)` evaluates
    // `y` even when `x` is defined.
    return [builtin, subject = std::move(subject), arguments = std::move(arguments)](const Scope& scope) {
        return builtin(subject(scope), arguments.evaluate(scope));
    };
}

Expression lookup(Expression subject, Expression key)
{
    return [subject = std::move(subject), key = std::move(key)](const Scope& scope) {
        return subject(scope).at(key(scope).json());
    };
}

Expression list_of(std::vector<Expression> elements)
{
    return [elements = std::move(elements)](const Scope& scope) {
        Json list = Json::array();
        for (const Expression& element : elements)
            list.push_back(element(scope).json());
        return Value(std::move(list));
    };
}

// One member function for each level of precedence, from the loosest to the tightest.
class ExpressionParser {
public:
    explicit ExpressionParser(Tokens& tokens)
        : tokens_(tokens)
    {
    }

    Expression conditional()
    {
        // Brackets, arguments and the `else` part all come back to this function, so counting here
        // limits how deep they can nest.
        const Nesting nesting(depth_);
        Expression chosen = disjunction();
        if (!tokens_.accept("if"))
            return chosen;
        Expression condition = disjunction();
        // Recursion makes the chain group to the right: `a if x else b if y else c` is `a if x
        // else (b if y else c)`. Without an `else`, the result is an empty value.
        Expression otherwise = tokens_.accept("else") ? conditional() : constant({});
        return [chosen = std::move(chosen), condition = std::move(condition), otherwise = std::move(otherwise)](
                   const Scope& scope) { return condition(scope).is_true() ? chosen(scope) : otherwise(scope); };
    }

private:
    using Level = Expression (ExpressionParser::*)();

    Expression disjunction() { return short_circuit("or", &ExpressionParser::conjunction); }
    Expression conjunction() { return short_circuit("and", &ExpressionParser::inversion); }

    // The result is the deciding operand itself and not a boolean: `missing or "x"` gives "x". The
    // right side is evaluated only if the left one does not decide, which for `or` means that it
    // is false and for `and` that it is true.
    Expression short_circuit(std::string_view keyword, Level operand)
    {
        Expression result = (this->*operand)();
        while (tokens_.accept(keyword)) {
            result = [decisive = keyword == "or", left = std::move(result),
                      right = (this->*operand)()](const Scope& scope) {
                const Value value = left(scope);
                return value.is_true() == decisive ? value : right(scope);
            };
        }
        return result;
    }

    Expression inversion()
    {
        if (!tokens_.accept("not"))
            return comparison();
        // A run of `not not not` recurses without passing through `conditional`, so it has to be
        // counted here. The operand includes a whole comparison: `not a in b` means `not (a in
        // b)`.
        const Nesting nesting(depth_);
        return negation(inversion());
    }

    Expression comparison()
    {
        Expression left = sum();
        // After an operand, `not` can only begin `not in`.
        if (tokens_.accept("not")) {
            tokens_.expect("in");
            return operation("not in", std::move(left), sum());
        }
        // Comparisons do not chain: of `a < b < c` this reads `a < b` and leaves the second `<`
        // unread.
        if (!at_one_of({"==", "!=", "<", "<=", ">", ">=", "in"}))
            return left;
        const std::string symbol = tokens_.take().text;
        return operation(symbol, std::move(left), sum());
    }

    Expression sum() { return left_to_right({"+", "-"}, &ExpressionParser::concatenation); }
    // Binds tighter than `+` and looser than `*`, so `a + b ~ c` is `a + (b ~ c)`.
    Expression concatenation() { return left_to_right({"~"}, &ExpressionParser::product); }
    Expression product() { return left_to_right({"*", "//", "%"}, &ExpressionParser::filtered); }

    // Wraps the result so far as the left operand of the next operation: `7 - 2 - 1` becomes `(7 -
    // 2) - 1`, which is 4.
    Expression left_to_right(std::initializer_list<std::string_view> symbols, Level operand)
    {
        Expression result = (this->*operand)();
        while (at_one_of(symbols)) {
            const std::string symbol = tokens_.take().text;
            result = operation(symbol, std::move(result), (this->*operand)());
        }
        return result;
    }

    Expression filtered()
    {
        // A leading minus is computed as 0 minus the operand. It takes in the postfix part but
        // comes before the filters, so `-a.b|string` negates `a.b` and then filters the result.
        // Filters in turn bind tighter than the binary operators: in `a ~ b|upper` only `b` is
        // changed.
        Expression result = tokens_.accept("-") ? operation("-", constant(Value(0)), postfix()) : postfix();
        while (true) {
            if (tokens_.accept("|")) {
                const Builtin filter = find_filter(tokens_.expect_name());
                result = application(filter, std::move(result), tokens_.at("(") ? arguments() : ArgumentList());
            } else if (tokens_.accept("is")) {
                // `x is not defined` applies the test first and then inverts its answer. Tests are
                // read without arguments.
                const bool negated = tokens_.accept("not");
                result = application(find_test(tokens_.expect_name()), std::move(result), {});
                if (negated)
                    result = negation(std::move(result));
            } else {
                return result;
            }
        }
    }

    Expression postfix()
    {
        Expression result = primary();
        while (true) {
            if (tokens_.accept(".")) {
                result = member(std::move(result));
            } else if (tokens_.accept("[")) {
                result = lookup(std::move(result), conditional());
                tokens_.expect("]");
            } else if (tokens_.at("(")) {
                result = [callee = std::move(result), list = arguments()](const Scope& scope) {
                    return callee(scope).call(list.evaluate(scope));
                };
            } else {
                return result;
            }
        }
    }

    Expression member(Expression subject)
    {
        const std::string name = tokens_.expect_name();
        // Without parentheses, `a.b` is the same lookup as `a["b"]`. With them, the name must be a
        // built-in method: a callable stored under that key is not considered, and an unknown name
        // fails while parsing.
        if (!tokens_.at("("))
            return lookup(std::move(subject), constant(Value(name)));
        const Builtin method = find_method(name);
        return application(method, std::move(subject), arguments());
    }

    Expression primary()
    {
        if (tokens_.peek().kind == Token::Kind::string)
            return constant(Value(tokens_.take().text));
        if (tokens_.peek().kind == Token::Kind::number)
            return number();
        if (tokens_.accept("("))
            return parenthesized();
        if (tokens_.accept("["))
            return list_of(elements("]"));
        if (tokens_.accept("{"))
            return map();

        // The literals are checked before variables, so a variable called `true` or `none` cannot
        // be reached by its name.
        std::string name = tokens_.expect_name();
        if (name == "true" || name == "True")
            return constant(Value(true));
        if (name == "false" || name == "False")
            return constant(Value(false));
        if (name == "none" || name == "None")
            return constant(Value(nullptr));
        return [name = std::move(name)](const Scope& scope) { return scope.get(name); };
    }

    Expression number()
    {
        // The scanner puts any run of digits and dots into one token, so text such as `1.2.3`
        // arrives here and is refused. So is `007`, as JSON allows no leading zeros.
        if (!Json::accept(tokens_.peek().text))
            tokens_.fail("a number");
        return constant(Value(Json::parse(tokens_.take().text)));
    }

    // A tuple is just a list.
    Expression parenthesized()
    {
        Expression first = conditional();
        // The comma makes the list: `(a)` is just `a`, and `(a,)` is a list of one. Empty
        // parentheses fail, because an expression is read first.
        if (!tokens_.accept(",")) {
            tokens_.expect(")");
            return first;
        }
        auto all = elements(")");
        all.insert(all.begin(), std::move(first));
        return list_of(std::move(all));
    }

    std::vector<Expression> elements(std::string_view closing)
    {
        std::vector<Expression> all;
        separated_until(closing, [&] { all.push_back(conditional()); });
        return all;
    }

    Expression map()
    {
        std::vector<std::pair<Expression, Expression>> members;
        separated_until("}", [&] {
            // The key is an expression too, so `{a: 1}` uses the value of the variable `a` and
            // `{"a": 1}` the text. Members are stored in order, and a repeated key keeps its last
            // value.
            Expression key = conditional();
            tokens_.expect(":");
            members.emplace_back(std::move(key), conditional());
        });
        return [members = std::move(members)](const Scope& scope) {
            Json object = Json::object();
            for (const auto& [key, value] : members)
                object[key(scope).text()] = value(scope).json();
            return Value(std::move(object));
        };
    }

    ArgumentList arguments()
    {
        ArgumentList list;
        tokens_.expect("(");
        separated_until(")", [&] {
            // Looks one token past the next to find a keyword argument. The scanner makes `==` a
            // single token, so `f(a == b)` is still positional while `f(a=b)` is not.
            if (!tokens_.at("=", 1)) {
                list.positional.push_back(conditional());
                return;
            }
            std::string name = tokens_.expect_name();
            tokens_.expect("=");
            list.keywords.emplace_back(std::move(name), conditional());
        });
        return list;
    }

    // Accepts an empty sequence and one trailing comma: `[1, 2,]` has two elements. The opening
    // bracket must already be taken, and the closing one is consumed here.
    void separated_until(std::string_view closing, const std::function<void()>& read_one)
    {
        while (!tokens_.at(closing)) {
            read_one();
            if (!tokens_.accept(","))
                break;
        }
        tokens_.expect(closing);
    }

    bool at_one_of(std::initializer_list<std::string_view> words) const
    {
        return std::ranges::any_of(words, [this](std::string_view word) { return tokens_.at(word); });
    }

    Tokens& tokens_;
    // Levels open in this expression. Each call of `parse_expression` starts again from 0.
    int depth_ = 0;
};

} // namespace

Expression parse_expression(Tokens& tokens)
{
    return ExpressionParser(tokens).conditional();
}

} // namespace tavrinox::jinja
