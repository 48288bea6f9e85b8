// Many tests provoke failures on purpose, and the program logs each at ERROR level on standard error. A reader of a
// passing run would take those lines for faults, so the standard error of every test is held back and shown only
// when that test fails, under its name. Captures of the tests' own (testing::internal::CaptureStderr) nest inside.

#include <cstdio>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

class ShowStandardErrorOfFailedTestsOnly : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override
    {
        std::fflush(stderr);
        held_ = std::tmpfile();
        saved_ = held_ ? ::dup(STDERR_FILENO) : -1;
        if (saved_ >= 0)
            ::dup2(::fileno(held_), STDERR_FILENO);
    }

    void OnTestEnd(const testing::TestInfo& test) override
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
        if (test.result()->Failed()) {
            std::fprintf(stderr, "--- standard error of %s.%s:\n", test.test_suite_name(), test.name());
            std::rewind(held_);
            char buffer[4096];
            for (std::size_t read = 0; (read = std::fread(buffer, 1, sizeof buffer, held_)) > 0;)
                std::fwrite(buffer, 1, read, stderr);
            std::fflush(stderr);
        }
        std::fclose(held_);
        held_ = nullptr;
    }

private:
    std::FILE* held_ = nullptr;
    int saved_ = -1;
};

// Before main runs the tests; the framework owns the listener from here on.
const bool registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new ShowStandardErrorOfFailedTestsOnly);
    return true;
}();

} // namespace
