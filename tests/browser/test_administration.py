"""An administrator configures an archive and an account in the browser, without a restart, and learns what is
wrong with the settings."""

import pytest
import requests
from selenium.webdriver.common.keys import Keys

from samples import dbswin
from samples.people import people
from tests.support.archives import orvanis_archive
from tests.support.program import wait_until
from tests.browser.test_exchange_pages import alert_text
from tests.system.test_settings import GRETA


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    return orvanis_archive(tmp_path_factory.mktemp("archive"), GRETA)


@pytest.fixture
def program(make_program):
    return make_program()


@pytest.fixture(params=[{}, {"size": (390, 844), "touch": True}], ids=["desktop", "phone"])
def device(request):
    """The options of a browser on a desktop or on a phone."""
    return request.param


def is_hidden(browser, element_id):
    return browser.run("return document.getElementById(arguments[0]).hidden", element_id)


def test_an_archive_is_added_browsed_tested_and_searched(program, make_browser, archive):
    browser = make_browser(program).login()
    browser.open("/admin/settings")
    browser.click("#open-datasource-editor")
    assert browser.find("#datasource-editor").text == "Keine Datenquelle konfiguriert."

    browser.click("#datasource-add-btn")
    browser.set_value("#add_ds_type", "orvanis")
    assert browser.find("#add_ds_key").get_attribute("value") == "orvanis_neu"
    browser.type("#add_ds_key", "Orvanis Praxis-2")
    browser.click("#add-datasource-confirm")
    browser.find("#add_ds_key_note", "orvanis_praxis_2")
    browser.click("#add-datasource-confirm")
    assert browser.find("#ds_instance_key").get_attribute("value") == "orvanis_praxis_2"

    settings = archive.settings()
    for key, value in [("ENABLED", True), ("IMPORT_PATH", settings["IMPORT_PATH"]),
                       *((f"DATABASE.{name}", value) for name, value in settings["DATABASE"].items())]:
        control = browser.find(f'[data-ds-field="{key}"]')
        if isinstance(value, bool):
            if control.is_selected() != value:
                control.click()
        else:
            browser.set_value(f'[data-ds-field="{key}"]', value)

    # The archive's folder is picked in the server's folder browser, starting from the folder above it.
    share = archive.share
    (share.parent / "<img src=x onerror=alert(1)>").mkdir(exist_ok=True)
    browser.set_value('[data-ds-field="BASE_PATH"]', str(share.parent))
    browser.click("#ds_orvanis_praxis_2_BASE_PATH + button")
    browser.find("#fsb-current-path", str(share.parent))
    assert browser.find("#fsb-dir-list .fsb-row", "onerror").text == "<img src=x onerror=alert(1)>"
    browser.run("arguments[0].dispatchEvent(new MouseEvent('dblclick', {bubbles: true}))",
                browser.find("#fsb-dir-list .fsb-row", share.name))
    browser.find("#fsb-current-path", str(share))
    browser.click("#fsb-confirm-btn")
    assert browser.find("#ds_orvanis_praxis_2_BASE_PATH").get_attribute("value") == str(share)

    browser.click("#datasource-test-btn")
    assert browser.find("#datasource-test-result", "Erfolgreich").text.startswith("Erfolgreich:")
    label = "<b>Praxis</b> 2"
    browser.type("#ds_instance_label", label)
    # Drawn again, a field that the administrator emptied stays empty instead of taking its default back.
    priority = browser.find('[data-ds-field="WRITE_PRIORITY"]').get_attribute("value")
    browser.set_value('[data-ds-field="WRITE_PRIORITY"]', "")
    browser.click("#datasource-tabs .current")
    assert browser.find("#datasource-tabs .current").text.strip() == label
    assert browser.find('[data-ds-field="WRITE_PRIORITY"]').get_attribute("value") == ""
    browser.set_value('[data-ds-field="WRITE_PRIORITY"]', priority)
    browser.click("#datasource-save-btn")
    assert label in browser.find("#data-source-status-list .source-line", "verbunden").text
    assert program.config["DATA_SOURCES"]["orvanis_praxis_2"]["BASE_PATH"] == str(share)

    browser.open("/patient/")
    browser.type("#patientSearchInput", GRETA.last_name)
    assert browser.find("#patientTableBody tr", GRETA.first_name)


def test_an_entrys_own_zero_and_false_are_shown_and_saved_as_they_are(make_program, make_browser, archive):
    settings = archive.settings(WRITE_PRIORITY=0)
    settings["DATABASE"] = {**settings["DATABASE"], "UID": False}
    program = make_program(DATA_SOURCES={"orvanis": settings})
    browser = make_browser(program).login()
    browser.open("/admin/settings")
    browser.click("#open-datasource-editor")
    assert browser.find('[data-ds-field="WRITE_PRIORITY"]').get_attribute("value") == "0"
    assert browser.find('[data-ds-field="DATABASE.UID"]').get_attribute("value") == "false"

    browser.type("#ds_instance_label", "Praxis")
    browser.click("#datasource-save-btn")
    browser.wait(lambda: program.config["DATA_SOURCES"]["orvanis"]["LABEL"] == "Praxis", "the saved entry")
    stored = program.config["DATA_SOURCES"]["orvanis"]
    assert stored["WRITE_PRIORITY"] == 0 and stored["DATABASE"]["UID"] is False


@pytest.mark.parametrize("stored, field", [
    # Without a scheme, path or check of certificates, which the editor draws with their defaults.
    ({"TYPE": "romexis", "LABEL": "Praxis", "ENABLED": False, "HOST": "127.0.0.1", "PORT": 9, "USERNAME": "praxis",
      "PASSWORD": "geheim"}, "USERNAME"),
    # Without a mode, which a select box draws as its first option.
    ({"TYPE": "dbswin", "LABEL": "Praxis", "ENABLED": False, "DBSDATA_PATH": "C:\\DBSWIN\\DBSDATA", "UID": "DDADMIN",
      "PWD": "geheim"}, "UID"),
], ids=["text", "select"])
def test_a_save_keeps_what_the_editor_only_drew(make_program, make_browser, stored, field):
    program = make_program(DATA_SOURCES={"praxis": stored})
    browser = make_browser(program).login()
    browser.open("/admin/settings")
    browser.click("#open-datasource-editor")
    browser.type(f'[data-ds-field="{field}"]', "empfang")
    browser.click("#datasource-save-btn")
    browser.wait(lambda: program.config["DATA_SOURCES"]["praxis"][field] == "empfang", "the saved entry")
    assert program.config["DATA_SOURCES"]["praxis"] == {**stored, field: "empfang"}


def test_an_account_is_added_and_its_api_key_opens_the_api(program, make_browser):
    browser = make_browser(program).login()
    browser.open("/admin/users")
    browser.click("#new-user-button")
    browser.type("#field_username", "praxissoftware")
    browser.type("#field_display_name", "Praxissoftware")
    browser.set_value("#field_role", "Techniker")
    browser.type("#field_password", "pvs-geheim")
    browser.click("#userModal button[type=submit]")
    row = browser.find("tbody tr", "praxissoftware")
    assert row.find_element("css selector", ".role-badge").text == "Techniker"

    row.find_element("css selector", ".edit-user").click()
    assert browser.find("#api-key-display").text == "Kein Key vorhanden"
    browser.run("window.confirm = () => true")
    browser.click("#regenerate-api-key")
    browser.wait(lambda: len(browser.find("#api-key-display").text) == 43, "the new key")
    key = browser.find("#api-key-display").text
    answer = requests.get(program.url + "/status", headers={"X-API-KEY": key}, timeout=30)
    assert answer.json()["status"] == "online"


def test_the_accounts_fit_the_screen_and_escape_closes_their_dialog(program, make_browser, device):
    program.add_user("dr.hannelore.sommerfeld-wiesenthal", display_name="Dr. Hannelore Sommerfeld-Wiesenthal",
                     email="hannelore.sommerfeld-wiesenthal@zahnarztpraxis-am-stadtpark.example")
    browser = make_browser(program, **device).login()
    browser.open("/admin/users")
    # Nothing reaches past the card, nor the card past the screen; the wide table scrolls inside the card.
    spill = browser.run("""
        const card = document.querySelector('.page .card').getBoundingClientRect();
        const right = Math.min(card.right, document.documentElement.clientWidth);
        return [...document.querySelectorAll('#new-user-button, .card-header h1, .page .card')]
            .filter((element) => element.getBoundingClientRect().right > right + 0.5)
            .map((element) => element.id || element.className);
    """)
    assert spill == []
    for scroller in ("document.documentElement", "document.querySelector('.page')"):
        assert browser.run(f"return {scroller}.scrollWidth <= {scroller}.clientWidth"), scroller

    browser.click("#new-user-button")
    assert browser.focused("#field_username")
    browser.press(Keys.ESCAPE)
    browser.wait(lambda: is_hidden(browser, "user-modal-overlay"), "the closed dialog")
    assert browser.focused("#new-user-button")
    browser.click(".edit-user")
    browser.find("#modalTitle", "Benutzer bearbeiten")
    browser.press(Keys.ESCAPE)
    browser.wait(lambda: is_hidden(browser, "user-modal-overlay"), "the closed dialog")


def test_escape_closes_the_data_source_dialog_on_top(program, make_browser, device):
    browser = make_browser(program, **device).login()
    browser.open("/admin/settings")
    browser.click("#open-datasource-editor")
    browser.click("#datasource-add-btn")
    browser.find("#add_ds_type")
    browser.press(Keys.ESCAPE)
    browser.wait(lambda: is_hidden(browser, "add-datasource-modal-overlay"), "the closed new source")
    assert not is_hidden(browser, "datasource-modal-overlay")
    browser.press(Keys.ESCAPE)
    browser.wait(lambda: is_hidden(browser, "datasource-modal-overlay"), "the closed editor")


def test_an_unreadable_configuration_file_is_named_before_a_save_replaces_it(program, make_browser, device):
    browser = make_browser(program, **device).login()
    broken = '{"DATA_SOURCES": {"orvanis": {"LABEL": "<b>Praxis</b>"},}}'
    program.config_file.write_text(broken)
    browser.open("/admin/settings")
    notice = browser.find("#config-file-problem")
    assert notice.text.startswith("Die Konfigurationsdatei konnte nicht gelesen werden.")
    assert "„Konfiguration anwenden“ ersetzt die Datei" in notice.text and str(program.config_file) in notice.text
    assert not browser.find_all("#config-file-problem b"), "the cause is text"

    browser.click("button[type=submit]", "Konfiguration anwenden")
    browser.find(".flash-success")
    assert not browser.find_all("#config-file-problem")
    (copy,) = program.config_file.parent.glob("config.json.defekt-*")
    assert copy.read_text() == broken
    assert program.config["SERVER"]["PORT"] == program.port


def test_an_unreachable_archive_names_its_cause_once_as_on_the_start_page(make_program, make_browser, archive,
                                                                          tmp_path, device):
    settings = archive.settings(LABEL="Zweitpraxis")
    settings["DATABASE"]["DATABASE"] = str(tmp_path / "fehlt" / "archiv.db")
    program = make_program(DATA_SOURCES={"zweitpraxis": settings})
    browser = make_browser(program, **device).login()
    start = browser.find(".status-entry.error", "Zweitpraxis").text
    cause = start.split(" · ", 1)[1]
    assert cause

    browser.open("/admin/settings")
    assert browser.find("#data-source-status-list .source-line", "Zweitpraxis").text.endswith(f"nicht verfügbar · {cause}")
    browser.click("#open-datasource-editor")
    browser.click("#datasource-test-btn")
    result = browser.find("#datasource-test-result", "Fehlgeschlagen").text
    assert result == f"Fehlgeschlagen: {cause}"


def test_a_dbswin_archive_added_with_the_proposed_login_that_may_not_read_says_so(make_program, make_browser, tmp_path,
                                                                                 device):
    archive = dbswin.DbswinArchive(tmp_path / "dbswin")
    archive.add_patient(people(1)[0])
    program = make_program()
    browser = make_browser(program, **device).login()
    browser.open("/admin/settings")
    browser.click("#open-datasource-editor")
    browser.click("#datasource-add-btn")
    browser.set_value("#add_ds_type", "dbswin")
    browser.click("#add-datasource-confirm")
    # The proposed login reaches the database, but the tables of this archive belong to another user.
    assert browser.find('[data-ds-field="UID"]').get_attribute("value") == "DDADMIN"
    if not browser.find('[data-ds-field="ENABLED"]').is_selected():
        browser.find('[data-ds-field="ENABLED"]').click()
    browser.set_value('[data-ds-field="DBSDATA_PATH"]', str(archive.data_folder))
    browser.set_value('[data-ds-field="EMBEDDED_COPY_DIR"]', str(tmp_path / "Kopie"))
    browser.type("#ds_instance_label", "Röntgen")

    refusal = "no permission for SELECT access to TABLE PATIENT"
    browser.click("#datasource-test-btn")
    result = browser.find("#datasource-test-result", "Fehlgeschlagen").text
    assert result.startswith("Fehlgeschlagen: Verbunden, aber kann nicht lesen: ") and refusal in result, result
    browser.driver.save_screenshot(str(tmp_path / "test.png"))
    browser.click("#datasource-save-btn")
    line = browser.find("#data-source-status-list .source-line", "Röntgen").text
    assert "kann nicht lesen: " in line and "verbunden" not in line, line
    browser.driver.save_screenshot(str(tmp_path / "saved.png"))

    browser.open("/patient/")
    assert "Röntgen: kann nicht lesen: " in browser.find("#data-source-status").get_attribute("title")
    browser.open("/")
    status = browser.find(".status-entry.error", "Röntgen").text
    assert "kann nicht lesen: " in status and refusal in status, status
    browser.driver.save_screenshot(str(tmp_path / "start.png"))


def test_the_settings_whose_login_has_ended_say_so_and_store_nothing(make_program, make_browser, archive):
    program = make_program(DATA_SOURCES={"orvanis": archive.settings()})
    ended = "Ihre Anmeldung ist abgelaufen. Bitte melden Sie sich erneut an."

    accounts = make_browser(program).login()
    accounts.open("/admin/users")
    accounts.driver.delete_cookie("session")
    accounts.click(".edit-user")
    assert alert_text(accounts) == ended
    assert not accounts.find_all("#user-modal-overlay")

    settings = make_browser(program).login()
    settings.open("/admin/settings")
    settings.click("#open-datasource-editor")
    settings.driver.delete_cookie("session")
    settings.click("#datasource-test-btn")
    assert settings.find("#datasource-test-result", "Fehlgeschlagen").text == f"Fehlgeschlagen: {ended}"
    settings.type("#ds_instance_label", "Praxis")
    settings.click("#datasource-save-btn")
    assert alert_text(settings) == ended
    assert program.config["DATA_SOURCES"]["orvanis"].get("LABEL") != "Praxis"


def test_a_new_entry_sends_what_its_controls_show(make_program, make_browser, archive, tmp_path):
    # The one installed driver that an Orvanis archive can use, which the editor offers as a select box.
    (tmp_path / "odbcinst.ini").write_text("[ODBC Driver 18 for SQL Server]\nDriver=libsqlite3odbc.so\n")
    program = make_program(env={"ODBCSYSINI": str(tmp_path), "ODBCINSTINI": "odbcinst.ini"})
    browser = make_browser(program).login()
    browser.open("/admin/settings")
    browser.click("#open-datasource-editor")
    browser.click("#datasource-add-btn")
    browser.set_value("#add_ds_type", "orvanis")
    browser.click("#add-datasource-confirm")
    settings = archive.settings()
    for key in ["BASE_PATH", "IMPORT_PATH", "DATABASE.DATABASE", "DATABASE.SERVER"]:
        value = settings[key] if "." not in key else settings["DATABASE"][key.split(".")[1]]
        browser.set_value(f'[data-ds-field="{key}"]', value)
    shown = {key: browser.run("const control = arguments[0]; return control.selectedOptions[0].textContent",
                              browser.find(f'[data-ds-field="DATABASE.{key}"]'))
             for key in ["DRIVER", "TRUSTED_CONNECTION"]}
    assert shown == {"DRIVER": "ODBC Driver 18 for SQL Server", "TRUSTED_CONNECTION": "Ja"}

    browser.click("#datasource-test-btn")
    assert browser.find("#datasource-test-result", "Erfolgreich").text.startswith("Erfolgreich:")
    browser.click("#datasource-save-btn")
    browser.wait(lambda: "orvanis_neu" in program.config["DATA_SOURCES"], "the saved entry")
    stored = program.config["DATA_SOURCES"]["orvanis_neu"]
    assert stored["DATABASE"]["DRIVER"] == "ODBC Driver 18 for SQL Server"
    assert stored["DATABASE"]["TRUSTED_CONNECTION"] == "yes"
    assert stored["ENABLED"] is False and stored["MATCH_BY_PATIENT_ID"] is True


@pytest.mark.parametrize("stored", [
    {"TYPE": "romexis", "HOST": "127.0.0.1", "PORT": 9, "USERNAME": "praxis", "PASSWORD": "geheim"},
    {"TYPE": "romexis_rmi"},
    {"TYPE": "remote_proxy", "BASE_URL": "https://127.0.0.1:9", "API_KEY": "geheim"},
], ids=lambda stored: stored["TYPE"])
def test_an_editor_has_one_display_name_and_saves_what_is_typed_there(make_program, make_browser, stored, tmp_path):
    program = make_program(DATA_SOURCES={"praxis": {**stored, "LABEL": "Alt", "ENABLED": False}})
    browser = make_browser(program).login()
    browser.open("/admin/settings")
    browser.click("#open-datasource-editor")
    browser.find("#ds_instance_label")
    assert [label.text for label in browser.find_all("#datasource-editor label")].count("Anzeigename") == 1
    browser.driver.save_screenshot(str(tmp_path / "editor.png"))
    browser.type("#ds_instance_label", "Röntgen oben")
    browser.click("#datasource-save-btn")
    browser.wait(lambda: program.config["DATA_SOURCES"]["praxis"]["LABEL"] == "Röntgen oben", "the saved label")


def test_the_editor_says_what_it_saved_and_the_page_keeps_what_was_typed(make_program, make_browser, archive, device,
                                                                        tmp_path):
    retired = {"TYPE": "romexis", "LABEL": "Altes Röntgen", "ENABLED": False, "HOST": "127.0.0.1", "PORT": 9,
               "USERNAME": "praxis", "PASSWORD": "geheim"}
    program = make_program(DATA_SOURCES={"orvanis": {**archive.settings(), "LABEL": "Orvanis"}, "alt": retired})
    browser = make_browser(program, **device).login()
    browser.open("/admin/settings")
    # A disabled entry stays in the overview, and says why it does not answer.
    assert browser.find("#data-source-status-list .source-line", "Altes Röntgen").text.endswith("deaktiviert")
    browser.type("#settings_mail_smtp_host", "smtp.praxis.example")

    browser.click("#open-datasource-editor")
    browser.click("#datasource-add-btn")
    browser.set_value("#add_ds_type", "orvanis")
    assert browser.find("#add_ds_label").get_attribute("value") == "Orvanis 2"
    # A key that cannot be stored as typed is shown as it will be stored before it is added.
    browser.type("#add_ds_key", "Zweite Praxis-Ö")
    browser.click("#add-datasource-confirm")
    assert browser.find("#add_ds_key").get_attribute("value") == "zweite_praxis_oe"
    assert "zweite_praxis_oe" in browser.find("#add_ds_key_note").text
    assert not is_hidden(browser, "add-datasource-modal-overlay")
    browser.driver.save_screenshot(str(tmp_path / "changed-key.png"))
    browser.click("#add-datasource-confirm")
    assert browser.find("#ds_instance_key").get_attribute("value") == "zweite_praxis_oe"

    browser.click("#datasource-save-btn")
    saved = browser.find("#datasource-saved")
    assert saved.text == "Datenquellen gespeichert. Neu: „Orvanis 2“."
    assert browser.run("const box = arguments[0].getBoundingClientRect(); return box.top >= 0 && box.bottom <= innerHeight",
                       saved), "the message out of sight"
    assert browser.find("#data-source-status-list .source-line", "Orvanis 2").text.endswith("deaktiviert")
    browser.driver.save_screenshot(str(tmp_path / "saved.png"))
    assert "zweite_praxis_oe" in program.config["DATA_SOURCES"]

    browser.type("#ds_instance_label", "Zweitpraxis")
    browser.click("#datasource-save-btn")
    browser.find("#datasource-saved", "Geändert: „Zweitpraxis“.")
    browser.click("#datasource-modal-overlay [data-close]")
    assert browser.find("#settings_mail_smtp_host").get_attribute("value") == "smtp.praxis.example"
    browser.click("#settings-form button[type=submit]")
    browser.wait(lambda: program.config["MAIL"]["SMTP_HOST"] == "smtp.praxis.example", "the applied form")
    assert program.config["DATA_SOURCES"]["zweite_praxis_oe"]["LABEL"] == "Zweitpraxis"
    assert browser.find("#data-source-status-list .source-line", "Orvanis").text.endswith("verbunden")
    browser.driver.save_screenshot(str(tmp_path / "overview.png"))


def test_the_browsers_own_prompt_before_leaving_the_settings_keeps_what_was_typed(make_program,
                                                                                  make_devtools_browser, archive,
                                                                                  device, tmp_path):
    program = make_program(DATA_SOURCES={"orvanis": {**archive.settings(), "LABEL": "Orvanis"}})
    browser = make_devtools_browser(program, **device).login()
    accounts = 'a.status-item[href="/admin/users"]'

    # Only what is typed counts, not a look into the editor.
    browser.open("/admin/settings")
    browser.click("#open-datasource-editor")
    browser.click("#datasource-modal-overlay [data-close]")
    assert browser.leave_by(accounts, stay=False) is False
    browser.wait_for_page("/admin/users")

    # The main form: whoever stays finds what was typed.
    browser.open("/admin/settings")
    browser.type("#settings_mail_smtp_host", "smtp.praxis.example")
    assert browser.leave_by(accounts, stay=True) is True
    assert browser.value("#settings_mail_smtp_host") == "smtp.praxis.example"
    browser.screenshot(tmp_path / "stayed.png")

    # The editor's save takes the archives, and leaves the main form as typed and unsaved.
    browser.click("#open-datasource-editor")
    browser.type("#ds_instance_label", "Hauptpraxis")
    browser.click("#datasource-save-btn")
    browser.wait("document.getElementById('datasource-saved')?.textContent.includes('Hauptpraxis')", "the saved entry")
    assert program.config["DATA_SOURCES"]["orvanis"]["LABEL"] == "Hauptpraxis"
    browser.click("#datasource-modal-overlay [data-close]")
    assert browser.leave_by(accounts, stay=True) is True
    assert browser.value("#settings_mail_smtp_host") == "smtp.praxis.example"

    # "Konfiguration anwenden" saves both: what the editor holds unsaved goes with the main form.
    browser.click("#open-datasource-editor")
    browser.type("#ds_instance_label", "Praxis am Markt")
    browser.click("#datasource-modal-overlay [data-close]")
    assert browser.leave_by("#settings-form button[type=submit]", stay=False) is False
    browser.wait_for_page("/admin/settings")
    assert program.config["MAIL"]["SMTP_HOST"] == "smtp.praxis.example"
    assert program.config["DATA_SOURCES"]["orvanis"]["LABEL"] == "Praxis am Markt"
    browser.screenshot(tmp_path / "applied.png")

    # The editor alone: an unsaved change asks too, and whoever leaves leaves it unsaved.
    browser.click("#open-datasource-editor")
    browser.type("#ds_instance_label", "Verworfen")
    browser.click("#datasource-modal-overlay [data-close]")
    assert browser.leave_by(accounts, stay=False) is True
    browser.wait_for_page("/admin/users")
    assert program.config["DATA_SOURCES"]["orvanis"]["LABEL"] == "Praxis am Markt"


def leaving_asks(browser):
    """Whether the page has the browser ask before it is left: it cancels the event that the browser sends first."""
    return browser.run("const leaving = new Event('beforeunload', {cancelable: true});"
                       "window.dispatchEvent(leaving); return leaving.defaultPrevented;")


@pytest.mark.parametrize("typed_in", ["the main form", "the data-source editor"])
def test_leaving_the_settings_asks_first_while_something_typed_is_not_stored(make_program, make_browser, archive,
                                                                             typed_in):
    program = make_program(DATA_SOURCES={"orvanis": {**archive.settings(), "LABEL": "Orvanis"}})
    browser = make_browser(program).login()
    browser.open("/admin/settings")
    assert not leaving_asks(browser)
    if typed_in == "the main form":
        browser.type("#settings_mail_smtp_host", "smtp.praxis.example")
    else:
        browser.click("#open-datasource-editor")
        browser.type("#ds_instance_label", "Röntgen oben")
        browser.click("#datasource-modal-overlay [data-close]")
    assert leaving_asks(browser)

    if typed_in == "the main form":
        # The editor's save keeps the form's text, which is still to be applied.
        browser.click("#open-datasource-editor")
        browser.click("#datasource-save-btn")
        browser.find("#datasource-saved")
        browser.click("#datasource-modal-overlay [data-close]")
        assert browser.find("#settings_mail_smtp_host").get_attribute("value") == "smtp.praxis.example"
        assert leaving_asks(browser)
        browser.click("#settings-form button[type=submit]")
        browser.wait(lambda: program.config["MAIL"]["SMTP_HOST"] == "smtp.praxis.example", "the applied form")
        browser.wait_for_page("/admin/settings")
    else:
        browser.click("#open-datasource-editor")
        assert browser.find("#ds_instance_label").get_attribute("value") == "Röntgen oben"
        browser.click("#datasource-save-btn")
        browser.find("#datasource-saved")
        assert program.config["DATA_SOURCES"]["orvanis"]["LABEL"] == "Röntgen oben"
    assert not leaving_asks(browser)
