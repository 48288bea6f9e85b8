// The operating-system layer on Windows, for the tests under Wine. Each command prints what it found, one line
// per check, so that the test compares whole outputs:
//
//   os_probe words <word>...     the command line as the program receives it, one word per line
//   os_probe files <folder>      creating, reading, appending to and replacing files, UTF-8 names
//   os_probe children            child processes: arguments, exit codes, pipes, the environment
//   os_probe echo                copies standard input to standard output
//   os_probe exit <code>         ends with that exit code
//   os_probe getenv <name>       prints the variable, or "(unset)"
//   os_probe console             the console's code page after children that end normally and at once, and a
//                                child's text decoded
//   os_probe emit                writes a text to standard error in its console's code page, as system tools do
//   os_probe end-at-once         ends through end_process_at_once
//   os_probe say <text>          writes the text and a line end to standard error, as the program's log lines
//   os_probe inside <folder>     opening files within <folder>\share, whose links the test has made
//   os_probe folders <folder>    making, writing into, moving into and listing folders within <folder>\share,
//                                whose links the test has made and for which the probe swaps their names
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include <windows.h>

#include "platform/errors.h"
#include "platform/os/directory_walk.h"
#include "platform/os/environment.h"
#include "platform/os/file.h"
#include "platform/os/inside.h"
#include "platform/os/process.h"

namespace {

using namespace tavrinox;

std::string kind_of(const std::exception& error)
{
    if (dynamic_cast<const NotFoundError*>(&error))
        return "not found";
    if (dynamic_cast<const os::OutsideFolderError*>(&error))
        return "outside";
    if (dynamic_cast<const PermissionError*>(&error))
        return "permission";
    return "runtime";
}

template <typename Call>
std::string failure_of(Call call)
{
    try {
        call();
        return "no error";
    } catch (const std::exception& error) {
        return kind_of(error);
    }
}

std::string read_all(const os::Path& path)
{
    const os::File file = os::File::open(path);
    std::string bytes(file.size(), '\0');
    bytes.resize(file.read_at(0, bytes));
    return bytes;
}

void check_files(const os::Path& folder)
{
    const os::Path first = folder / u8"erste Datei ä.txt";
    {
        os::File file = os::File::create(first, os::Access::owner_only);
        file.write("hello");
        file.flush();
    }
    {
        const os::File file = os::File::open(first);
        std::string middle(3, '\0');
        std::cout << "read_at " << file.read_at(1, middle) << " " << middle << "\n";
        std::string tail(10, '\0');
        std::cout << "short read " << file.read_at(3, tail) << "\n";
        std::cout << "size " << file.size() << "\n";
    }
    std::cout << "create existing: " << failure_of([&] { os::File::create(first); }) << "\n";
    std::cout << "open missing: " << failure_of([&] { os::File::open(folder / "missing"); }) << "\n";
    std::cout << "open folder: " << failure_of([&] { os::File::open(folder); }) << "\n";

    os::File::open_for_appending(first).write(" world");
    std::cout << "appended " << read_all(first) << "\n";

    const os::Path second = folder / "neu.tmp";
    os::File::create(second).write("replaced");
    os::replace_file(second, first);
    std::cout << "after replace " << read_all(first) << "\n";

    // Another program's handle that does not let others delete the file, as a virus scanner may hold one.
    const auto hold = [&] {
        return ::CreateFileW(first.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    };
    HANDLE held = hold();
    std::thread release([held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::CloseHandle(held);
    });
    os::File::create(second).write("after a wait");
    os::replace_file(second, first);
    release.join();
    std::cout << "replace while held briefly " << read_all(first) << "\n";
    held = hold();
    os::File::create(second).write("never");
    std::cout << "replace while held: " << failure_of([&] { os::replace_file(second, first); }) << "\n";
    ::CloseHandle(held);
    std::filesystem::remove(second);
    std::cout << "still " << read_all(first) << "\n";

    const std::string name = "Grüße\\ä.txt";
    std::cout << "utf-8 name " << (os::utf8_of(os::path_from_utf8(name)) == name ? "kept" : "changed") << " "
              << (os::path_from_utf8(name).native() == L"Gr\u00fc\u00dfe\\\u00e4.txt" ? "wide" : "not wide") << "\n";

    os::File temporary = os::File::create_temporary();
    temporary.write("temporary");
    std::string back(9, '\0');
    temporary.read_at(0, back);
    std::cout << "temporary " << back << "\n";
}

void check_children()
{
    const std::string self = os::executable_path().string();
    const auto words = os::run_process({self, "words", "a b", "", R"(q"uote\)", R"(back\\)", "Grüße"});
    std::cout << "words exit " << words.exit_code << "\n" << words.output;
    std::cout << "exit code " << os::run_process({self, "exit", "3"}).exit_code << "\n";
    std::cout << "echo " << os::run_process({self, "echo"}, {}, "piped input").output << "\n";
    std::cout << "missing program: " << failure_of([] { os::run_process({"no-such-program"}); }) << "\n";
    std::cout << "missing folder: " << failure_of([&] { os::run_process({self, "exit", "0"}, "Z:\\no\\such"); })
              << "\n";
    os::set_environment("TAVRINOX_PROBE", "Wert ä");
    std::cout << "own environment " << os::get_environment("TAVRINOX_PROBE").value_or("(unset)") << "\n";
    std::cout << "child environment " << os::run_process({self, "getenv", "TAVRINOX_PROBE"}).output;

    os::ChildProcess child({self, "echo"});
    child.write("line one\r\nline two\n");
    std::cout << "child line " << child.read_output_line().value_or("(none)") << "\n";
    std::cout << "child line " << child.read_output_line().value_or("(none)") << "\n";
    child.kill();
    std::cout << "killed " << (child.wait(std::chrono::seconds(30)).has_value() ? "yes" : "no") << "\n";
}

std::string content_inside(const os::Path& folder, const os::Path& file)
{
    try {
        const os::File opened = os::open_inside(folder, file, "refused");
        std::string bytes(opened.size(), '\0');
        bytes.resize(opened.read_at(0, bytes));
        return bytes;
    } catch (const std::exception& error) {
        return kind_of(error);
    }
}

// Expects in `folder`: share\P_1\a.dcm holding "image", outside\secret.txt, and these links made by the test:
// share\P_1\same.dcm to a.dcm, share\P_1\scan1.dcm to the secret and share\Fremd to outside.
void check_inside(const os::Path& folder)
{
    const os::Path share = folder / "share";
    std::cout << "plain " << content_inside(share, share / "P_1" / "a.dcm") << "\n";
    std::cout << "link inside " << content_inside(share, share / "P_1" / "same.dcm") << "\n";
    std::cout << "link to a file outside " << content_inside(share, share / "P_1" / "scan1.dcm") << "\n";
    std::cout << "link to a folder outside " << content_inside(share, share / "Fremd" / "secret.txt") << "\n";
    std::cout << "long form " << content_inside(L"\\\\?\\" + share.native(), share / "P_1" / "a.dcm") << "\n";
    std::cout << "other letter case " << content_inside(folder / "SHARE", share / "p_1" / "A.DCM") << "\n";
}

std::string opened_inside(const os::File& share, const os::Path& name, os::FolderOpening opening)
{
    return failure_of([&] { os::open_folder_inside(share, name, opening, "refused"); });
}

std::string names_in(const os::Path& folder)
{
    std::string names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names += (names.empty() ? "" : " ") + os::utf8_of(entry.path().filename());
    return names.empty() ? "(none)" : names;
}

// Expects in `folder`: share\P_1\a.dcm, share\P_1\x\b.dcm, share\P_2, outside\secret.dcm, and these links made
// by the test: share\Fremd and share\P_1\z to outside, share\P_1\c.dcm to the secret.
void check_folders(const os::Path& folder)
{
    using enum os::FolderOpening;
    const os::Path share = folder / "share";
    const os::File opened = os::File::open_folder(share);
    std::cout << "a link to a folder outside, made when missing: " << opened_inside(opened, "Fremd", made_when_missing)
              << "\n";
    std::cout << "a link to a folder outside, made new: " << opened_inside(opened, "Fremd", made_new) << "\n";
    std::cout << "a link to a folder outside, itself: " << opened_inside(opened, "Fremd", existing_unlinked) << "\n";
    std::cout << "a folder inside, made when missing: " << opened_inside(opened, "P_3", made_when_missing) << "\n";

    const os::File staging = os::File::open_folder_in(opened, "stage", made_new);
    os::File::create_in(staging, "M.dcm.tmp").write("image");
    std::cout << "created again: " << failure_of([&] { os::File::create_in(staging, "M.dcm.tmp"); }) << "\n";
    os::move_into(staging, "M.dcm.tmp", staging, "M.dcm");
    os::move_into(opened, "stage", os::open_folder_inside(opened, "P_2", existing, "refused"), "M");
    std::cout << "moved: " << names_in(share / "P_2" / "M") << "\n";

    std::cout << "listed:";
    for (const os::WalkedEntries& listed :
         os::walk_folder(os::open_folder_inside(opened, "P_1", existing, "refused"))) {
        for (const os::FolderEntry& file : listed.files)
            std::cout << " " << os::utf8_of(listed.path / os::path_from_utf8(file.name));
    }
    std::cout << "\n";
}

const std::wstring emitted_text = L"Grüße, Привет";

void emit()
{
    UINT code_page = ::GetConsoleOutputCP();
    if (code_page == 0)
        code_page = ::GetOEMCP();
    const int length = static_cast<int>(emitted_text.size());
    const int size = ::WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, emitted_text.data(), length, nullptr, 0,
                                           nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, emitted_text.data(), length, bytes.data(), size, nullptr,
                          nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
}

// Runs this program with `command` in this console, as a program that the administrator starts from it.
void run_in_this_console(const std::string& command)
{
    std::wstring line = L"\"" + os::executable_path().native() + L"\" " + std::wstring(command.begin(), command.end());
    STARTUPINFOW startup{.cb = sizeof(STARTUPINFOW)};
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        throw std::runtime_error("CreateProcess");
    ::WaitForSingleObject(process.hProcess, INFINITE);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
}

void check_console(int argc, char** argv)
{
    std::cout << "oem " << ::GetOEMCP() << "\n";
    std::cout << "console " << ::GetConsoleOutputCP() << "\n";
    run_in_this_console("exit 0");
    std::cout << "after exit " << ::GetConsoleOutputCP() << "\n";
    run_in_this_console("end-at-once");
    std::cout << "after an end at once " << ::GetConsoleOutputCP() << "\n";
    // Now as the program itself: its console shows UTF-8, while a child has a console of its own.
    os::start_process(argc, argv);
    std::cout << "console now " << ::GetConsoleOutputCP() << "\n";
    const std::string self = os::executable_path().string();
    std::cout << "decoded " << os::console_text_to_utf8(os::run_process({self, "emit"}).errors) << "\n";
}

} // namespace

int main(int argc, char** argv)
{
    // Before start_process, which changes the console: these see it as the system's programs find it.
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "emit" || first == "console") {
        try {
            first == "emit" ? emit() : check_console(argc, argv);
        } catch (const std::exception& error) {
            std::cout << "error: " << error.what() << "\n";
            return 1;
        }
        return 0;
    }
    const std::vector<std::string> words = os::start_process(argc, argv);
    const std::string command = words.size() > 1 ? words[1] : "";
    try {
        if (command == "words") {
            for (std::size_t i = 2; i < words.size(); ++i)
                std::cout << "[" << words[i] << "]\n";
        } else if (command == "files") {
            check_files(os::path_from_utf8(words.at(2)));
        } else if (command == "children") {
            check_children();
        } else if (command == "echo") {
            std::string line;
            while (std::getline(std::cin, line))
                std::cout << line << "\n" << std::flush;
        } else if (command == "exit") {
            return std::stoi(words.at(2));
        } else if (command == "end-at-once") {
            os::end_process_at_once(0);
        } else if (command == "say") {
            os::write_to_stderr(words.at(2) + "\n");
        } else if (command == "inside") {
            check_inside(os::path_from_utf8(words.at(2)));
        } else if (command == "folders") {
            check_folders(os::path_from_utf8(words.at(2)));
        } else if (command == "getenv") {
            std::cout << os::get_environment(words.at(2)).value_or("(unset)") << "\n";
        }
    } catch (const std::exception& error) {
        std::cout << "error: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
