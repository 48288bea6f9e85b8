/*
 * Checks which refusal send_mail gives when several things are wrong at once. Each case writes a
 * config.json into a fresh folder, builds a ConfigStore on it and tries to send through a
 * MailService, whose exception text must match exactly. Some rows carry two faults, so the message
 * shows which check came first.
 */
#include "services/mail/service.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/os/files.h"
#include "tests/unit/support/temporary_folder.h"

namespace tavrinox {
namespace {

// What stops a mail before any connection is made, in the order in which it is checked.
TEST(MailService, SwitchedOffComesFirstThenTheMessageThenThePort)
{
    struct Case {
        Json mail;
        std::string body;
        std::string refusal;
    };
    const Case cases[] = {
        {nullptr, "Text", "Mailversand ist deaktiviert"},
        {"an", "Text", "Mailversand ist deaktiviert"},
        {{{"ENABLED", false}, {"SMTP_PORT", true}}, "Text", "Mailversand ist deaktiviert"},
        {{{"ENABLED", true}, {"SMTP_PORT", true}}, "", "body oder html_body muss angegeben werden"},
        {{{"ENABLED", true}, {"SMTP_PORT", true}}, "Text", "Ungültiger SMTP-Port: True"},
        {{{"ENABLED", "ja"}, {"SMTP_PORT", "25a"}}, "Text", "Ungültiger SMTP-Port: 25a"},
        {{{"ENABLED", 1}, {"SMTP_PORT", Json::array({25})}}, "Text", "Ungültiger SMTP-Port: [25]"},
    };
    for (const Case& c : cases) {
        TemporaryFolder folder;
        const Paths places{folder.path(), folder / "data"};
        std::filesystem::create_directories(places.ORVANIS_4_WEB_DIR);
        Json file = {{"APP", {{"SECRET_KEY", "k"}}}};
        // A null mail leaves the MAIL section out of the file altogether, which must count as
        // switched off.
        if (!c.mail.is_null())
            file["MAIL"] = c.mail;
        os::write_file_atomically(folder / "config.json", file.dump());
        const ConfigStore config(places);
        try {
            MailService(config).send_mail("a@example.org", "Betreff", c.body);
            // Reached when send_mail returns without an exception, which is a failure in these
            // cases.
            ADD_FAILURE() << c.mail;
        } catch (const std::exception& error) {
            EXPECT_EQ(error.what(), c.refusal) << c.mail;
        }
    }
}

} // namespace
} // namespace tavrinox
