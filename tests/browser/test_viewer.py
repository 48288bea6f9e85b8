"""The road of a dental team in the browser: log in, find a patient, choose images, view, adjust and print them."""

import re
import subprocess
from datetime import date, datetime

import numpy
import pytest

from samples import radiographs
from samples.orvanis import PANORAMIC, OrvanisArchive
from samples.people import Person

PATIENT = Person("Polar", "Paula", date(1975, 4, 3), "K-7")
NASTY = Person("<img src=x onerror=alert(1)>", "O'Neil", date(1970, 1, 2), "K-1")

# Four grey quadrants, so that each turn and mirror of the picture can be told apart.
QUADRANT_LEVELS = numpy.array([[200, 150], [100, 50]])
QUADRANTS = numpy.kron(QUADRANT_LEVELS, numpy.ones((150, 200))).astype(numpy.uint8)
# Low stored values on the left, high ones on the right.
HALVES = numpy.kron(numpy.array([[1000, 3000]]), numpy.ones((300, 200))).astype(numpy.uint16)

CHART, FLAT, GLOSSY, MISSING = "Zahnfilm 35, 36, 37", "Zahnfilm 11", "Zahnfilm 21", "Panorama"


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    archive = OrvanisArchive(tmp_path_factory.mktemp("archive"))
    patient = archive.add_patient(PATIENT)
    chart = archive.add_recording(patient, "chart.tif", radiographs.encode(QUADRANTS, "TIFF"),
                                  radiographs.preview(QUADRANTS), datetime(2025, 3, 5, 10), AnatomicRegions="35;36;37")
    archive.add_finding(chart, "Approximalkaries distal an 36.", "36")
    for name, polarity, tooth, day in (("flat", "MONOCHROME1", 11, 4), ("glossy", "MONOCHROME2", 21, 3)):
        content = radiographs.dicom(HALVES, PATIENT, PhotometricInterpretation=polarity, WindowCenter=2000, WindowWidth=4000)
        archive.add_recording(patient, f"{name}.dcm", content, None, datetime(2025, 3, day, 10), AnatomicRegions=str(tooth))
    archive.add_recording(patient, "fehlt.tif", None, None, datetime(2025, 3, 2, 10), PANORAMIC)
    archive.add_patient(NASTY)
    archive.database.close()
    return archive


@pytest.fixture
def examination(make_browser, program):
    """A browser on the examination page of the patient, with no image open."""
    browser = make_browser(program).login().select_patient("Polar")
    browser.open("/untersuchung/")
    browser.find("#gallery-list .recording-card")
    return browser


def open_recording(browser, title, quality):
    """Opens a recording from the gallery panel, and returns its viewport once it shows that version."""
    browser.click(f'#gallery-list .recording-card[title="{title}"]')
    window = f'.viewer-window[aria-label="{title}"]'
    browser.wait(lambda: browser.find(f"{window} .viewer-quality").text == quality, f"{title} as {quality}")
    return browser.find(f"{window} .viewer-viewport")


def picture_box(pixels):
    """Where the picture is in a screenshot, as top, left, bottom and right: what is not film, within the window's rim."""
    rows, columns = numpy.nonzero(pixels.mean(axis=2)[4:-4, 4:-4] > 6)
    return rows.min() + 4, columns.min() + 4, rows.max() + 5, columns.max() + 5


def picture_of(pixels):
    """The picture itself, in grey."""
    top, left, bottom, right = picture_box(pixels)
    return pixels.mean(axis=2)[top:bottom, left:right]


def quadrants(picture):
    """The mean level of each quarter, away from its edges: top left, top right, bottom left, bottom right."""
    height, width = picture.shape
    inner = lambda rows, columns: picture[rows, columns].mean()
    top, bottom = slice(height // 8, height * 3 // 8), slice(height * 5 // 8, height * 7 // 8)
    left, right = slice(width // 8, width * 3 // 8), slice(width * 5 // 8, width * 7 // 8)
    return numpy.array([inner(top, left), inner(top, right), inner(bottom, left), inner(bottom, right)])


def test_a_new_user_finds_the_patient_and_opens_two_images_from_the_gallery(make_browser, program):
    browser = make_browser(program).login()
    browser.click(".nav-tab", "Patient")
    browser.type("#patientSearchInput", "O'Neil")
    # Archive text is shown as text. The answer to a part of the name may still replace the row that is read.
    browser.wait(lambda: NASTY.last_name in browser.find("#patientTableBody tr", "O'Neil").text, "the row")
    assert not browser.find_all("#patientTableBody img")

    browser.search("Polar")
    browser.click("#patientTableBody tr", "Paula")
    assert browser.find("#det-nachname").text == "Polar" and browser.find("#det-geburt").text == "03.04.1975"
    assert len(browser.find_all("#recordings-accordion .recording-card")) == 4
    browser.click("button", "Anmelden und Timeline")
    browser.wait_for_page("/patient/galerie")
    assert "Polar, Paula" in browser.find("#global-patient-badge").text

    browser.click('.tooth-btn[data-tooth="36"]')
    assert browser.texts("#timeline-items .recording-card strong") == [CHART]
    browser.click('.tooth-btn[data-tooth="36"]')
    browser.click(f'#timeline-items .recording-card[title="{CHART}"]')
    browser.click(f'#timeline-items .recording-card[title="{FLAT}"]')
    assert len(browser.find_all("#lightbox-selected-list .lightbox-item")) == 2
    browser.click("button", "Leuchtkasten")

    browser.wait_for_page("/untersuchung/")
    titles = lambda: sorted(each.get_attribute("aria-label") for each in browser.find_all(".viewer-window"))
    assert browser.wait(lambda: titles() == sorted([CHART, FLAT]), "both windows")
    browser.wait(lambda: browser.texts(".viewer-quality") == ["WebP", "WebP"], "the better versions")
    assert not browser.find_all("#start-screen")

    browser.click(f'.viewer-window[aria-label="{CHART}"]')
    browser.click('.side-tab[data-panel="info-panel"]')
    assert browser.find("#info-date").text == "05.03.2025, 10:00" and browser.find("#info-age").text == "49 Jahre"
    browser.click('.side-tab[data-panel="diagnosis-panel"]')
    assert "Approximalkaries distal an 36." in browser.find("#findings-container .finding").text

    gallery = lambda: [card.get_attribute("title") for card in browser.find_all("#gallery-list .recording-card")]
    browser.click("#tooth-filter-toggle")
    browser.click('#tooth-filter-buttons button[data-tooth="36"]')
    assert gallery() == [CHART]
    browser.click("button", "Alle anzeigen")
    assert len(gallery()) == 4


def drag(browser, viewport, offset):
    browser.mouse().move_to_element(viewport).click_and_hold().move_by_offset(*offset).release().perform()


def test_each_tool_changes_what_the_screen_shows(examination):
    browser = examination
    viewport = open_recording(browser, CHART, "WebP")
    shown = lambda: picture_of(browser.pixels(viewport))
    before = shown()
    levels = quadrants(before)
    assert numpy.allclose(levels, QUADRANT_LEVELS.flatten(), atol=6), levels

    top_left, top_right, bottom_left, bottom_right = range(4)
    tools = [
        ("invert", lambda: browser.click('button[title="Bild invertieren"]'),
         lambda picture: numpy.allclose(quadrants(picture), 255 - levels, atol=6)),
        ("brightness", lambda: browser.set_value("#brightness-slider", 40),
         lambda picture: (quadrants(picture) > levels + 20).all()),
        ("contrast", lambda: browser.set_value("#contrast-slider", 1.5),
         lambda picture: numpy.ptp(quadrants(picture)) > 1.3 * numpy.ptp(levels)),
        ("gamma", lambda: browser.set_value("#gamma-slider", 2),
         lambda picture: (quadrants(picture)[1:] > levels[1:] + 20).all()),
        ("sharpening", lambda: browser.set_value("#sharpening-slider", 1),
         lambda picture: (picture > 225).sum() > 50 > (before > 225).sum()),
        ("rotation to the right", lambda: browser.click('button[title="Rechts drehen"]'),
         lambda picture: numpy.allclose(quadrants(picture), levels[[bottom_left, top_left, bottom_right, top_right]], atol=6)),
        ("rotation to the left", lambda: browser.click('button[title="Links drehen"]'),
         lambda picture: numpy.allclose(quadrants(picture), levels[[top_right, bottom_right, top_left, bottom_left]], atol=6)),
        ("horizontal mirror", lambda: browser.click('button[title="Horizontal spiegeln"]'),
         lambda picture: numpy.allclose(quadrants(picture), levels[[top_right, top_left, bottom_right, bottom_left]], atol=6)),
        ("vertical mirror", lambda: browser.click('button[title="Vertikal spiegeln"]'),
         lambda picture: numpy.allclose(quadrants(picture), levels[[bottom_left, bottom_right, top_left, top_right]], atol=6)),
    ]
    for name, use, shows_it in tools:
        use()
        browser.wait(lambda: shows_it(shown()), name)
        browser.click('button[title="Bild zurücksetzen"]')
        browser.wait(lambda: numpy.allclose(quadrants(shown()), levels, atol=6), f"the reset after the {name}")
    assert browser.texts("#contrast-label") == ["1.00"]

    # Each drag tool, with the left button.
    width = before.shape[1]
    browser.click("#tool-pan")
    left = picture_box(browser.pixels(viewport))[1]
    drag(browser, viewport, (60, 0))
    browser.wait(lambda: picture_box(browser.pixels(viewport))[1] > left + 50, "the picture moved right")
    browser.click('button[title="Bild zurücksetzen"]')
    browser.click("#tool-zoom")
    drag(browser, viewport, (0, 75))  # downwards: smaller
    browser.wait(lambda: shown().shape[1] < 0.8 * width, "the picture shrunk")
    browser.click('button[title="Bild zurücksetzen"]')
    browser.click("#tool-angle")
    mouse = browser.mouse()
    for x, y in ((-100, 60), (0, -60), (100, 60)):
        mouse.move_to_element_with_offset(viewport, x, y).click()
    mouse.perform()
    yellow = lambda pixels: ((pixels[..., 0] > 200) & (pixels[..., 1] > 170) & (pixels[..., 2] < 90)).sum()
    browser.wait(lambda: yellow(browser.pixels(viewport)) > 100, "the angle drawn")


@pytest.mark.parametrize("policy, quality", [
    ("auto_best_webp", "WebP"),
    ("auto_best_dicom_lossless", "DICOM verlustfrei"),
    ("fast_best", "DICOM"),
])
def test_both_polarities_of_dicom_show_as_meant_whichever_version_is_loaded(make_browser, program, policy, quality):
    browser = make_browser(program).login().select_patient("Polar")
    browser.set_device_settings(viewerTransferPolicy=policy)
    browser.open("/untersuchung/")
    for title, left_is_brighter in ((FLAT, True), (GLOSSY, False)):
        grey = browser.pixels(open_recording(browser, title, quality)).mean(axis=2)
        middle = grey[len(grey) * 2 // 5: len(grey) * 3 // 5]
        left, right = (middle[:, int(len(middle[0]) * share)].mean() for share in (0.4, 0.6))
        assert (left > right + 60) if left_is_brighter else (right > left + 60), (title, left, right)
        browser.click(f'.viewer-window[aria-label="{title}"] .close-mark')


def pdf_text(browser, print_function):
    """Runs a print function and returns the text of each page of the document it opens."""
    data = browser.run(
        """window.open = (url) => { window.printed = url; return {}; };
           await window[arguments[0]]();
           const bytes = new Uint8Array(await (await fetch(window.printed)).arrayBuffer());
           return Array.from(bytes);""",
        print_function,
    )
    text = subprocess.run(["pdftotext", "-layout", "-", "-"], input=bytes(data), capture_output=True, check=True).stdout
    return text.decode().split("\f")[:-1]


def test_printouts_carry_practice_and_patient_on_every_page(examination):
    browser = examination
    browser.run("openModal('settings-modal')")
    browser.click(".settings-tab", "Praxis")
    browser.wait(lambda: browser.find("#practice-name").get_attribute("value") == "Zahnarztpraxis", "the practice")
    browser.type("#practice-name", "Praxis Dr. Weiß")
    browser.type("#practice-city", "Görlitz")
    browser.click("button", "Praxisdaten speichern")
    browser.find("#practice-settings-message", "Praxisdaten gespeichert.")
    browser.run("closeAllModals()")
    open_recording(browser, CHART, "WebP")
    open_recording(browser, FLAT, "WebP")

    for function, pages in (("printActiveViewerPdf", [FLAT]), ("printAllOpenViewersPdf", [CHART, FLAT]),
                            ("printArrangedViewersPdf", [f"{CHART}.*{FLAT}"])):
        texts = pdf_text(browser, function)
        assert len(texts) == len(pages), function
        for text, caption in zip(texts, pages):
            for expected in ("Praxis Dr. Weiß", "Görlitz", "Polar, Paula", "Geburtsdatum 03.04.1975", "ID K-7"):
                assert expected in text, (function, expected, text)
            assert re.search(caption, text, re.S), (function, caption, text)


def test_what_cannot_be_shown_says_so_in_german_in_its_window(examination):
    browser = examination
    browser.expect_error("404 (Not Found)")
    browser.click(f'#gallery-list .recording-card[title="{MISSING}"]')
    message = browser.find(f'.viewer-window[aria-label="{MISSING}"] .empty-state.error')
    assert message.text.startswith("Das Bild konnte nicht geladen werden. Die Daten wurden nicht gefunden.")
    assert not browser.find_all(".viewer-header .spinner")

    browser.driver.delete_all_cookies()
    browser.click(f'#gallery-list .recording-card[title="{CHART}"]')
    # The preview may still come from the browser's cache; the message then stands over it.
    message = browser.find(f'.viewer-window[aria-label="{CHART}"] [role=alert]')
    assert "Ihre Anmeldung ist abgelaufen. Bitte melden Sie sich erneut an." in message.text


def test_the_tool_sheet_of_a_phone_adjusts_the_image_in_sight(make_browser, program):
    browser = make_browser(program, size=(390, 844), pixel_ratio=2, touch=True).login().select_patient("Polar")
    browser.open("/untersuchung/")
    browser.click('button[title="Galerie öffnen"]')
    viewport = open_recording(browser, CHART, "WebP")
    before = picture_of(browser.pixels(viewport))

    browser.click('button[title="Werkzeuge"]')
    sheet = browser.find("#mobile-tools-sheet")
    browser.wait(lambda: viewport.rect["y"] + viewport.rect["height"] <= sheet.rect["y"], "the image above the sheet")
    browser.set_value("#mobile-contrast-slider", 1.5)
    assert browser.texts("#mobile-contrast-label") == ["1.50"]
    desktop = browser.run("return ['contrast-label', 'contrast-slider'].map((id) => document.getElementById(id))")
    assert [desktop[0].get_attribute("textContent"), desktop[1].get_attribute("value")] == ["1.50", "1.5"]
    browser.wait(lambda: numpy.ptp(quadrants(picture_of(browser.pixels(viewport)))) > 1.3 * numpy.ptp(quadrants(before)), "more contrast")
    browser.click('#mobile-tools-sheet button', "Reset")
    # The sheet closes: once it has slid away it is no longer displayed, so it is asked for by its state.
    browser.wait(lambda: browser.run("return document.getElementById('mobile-tools-sheet').ariaHidden") == "true",
                 "the sheet to close")

    # Two fingers drawn together zoom out.
    middle = viewport.rect["x"] + viewport.rect["width"] / 2, viewport.rect["y"] + viewport.rect["height"] / 2
    browser.touch(*[[(middle[0] - spread, middle[1]), (middle[0] + spread, middle[1])] for spread in range(130, 30, -10)])
    browser.wait(lambda: picture_of(browser.pixels(viewport)).shape[1] < 0.6 * before.shape[1], "the picture shrunk")


def test_a_tablet_turned_upright_keeps_the_open_image_in_sight(make_browser, program):
    # Across, the gallery stands beside the windows; upright, it would lie over them.
    browser = make_browser(program, size=(1024, 768), touch=True).login().select_patient("Polar")
    browser.open("/untersuchung/")
    viewport = open_recording(browser, CHART, "WebP")
    shown_at_centre = """const box = arguments[0].getBoundingClientRect();
                         const found = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
                         return arguments[0].contains(found);"""
    assert browser.find("#gallery-panel") and browser.run(shown_at_centre, viewport)

    browser.resize(768, 1024, touch=True)
    browser.wait(lambda: not browser.find_all("#gallery-panel") and browser.run(shown_at_centre, viewport),
                 "the image in sight upright")
    browser.click('button[title="Galerie öffnen"]')
    browser.find("#gallery-panel .recording-card")


def test_without_the_server_the_offline_page_stands_in_and_keeps_nothing_of_the_patient(make_program, make_browser, archive):
    program = make_program(DATA_SOURCES={"orvanis": archive.settings()})
    browser = make_browser(program).login().select_patient("Polar")
    # The page's own tries to reach the server fail; a file missing from the cache would fail as ERR_FAILED.
    browser.expect_error("ERR_CONNECTION_REFUSED")
    browser.open("/patient/")
    cached = browser.run(
        """await navigator.serviceWorker.ready;
           const urls = [];
           for (const name of await caches.keys())
             for (const request of await (await caches.open(name)).keys()) urls.push(new URL(request.url).pathname);
           const page = await caches.match('/offline.html');
           return [urls, page && await page.text()];"""
    )
    urls, offline_page = cached
    assert "/offline.html" in urls and all(url == "/offline.html" or url.startswith("/static/") for url in urls), urls
    # Imported by a module of the page, and named by the manifest.
    assert {"/static/js/layout/flyouts.js", "/static/images/favicon/icon-192x192.png"} <= set(urls), urls
    assert "Polar" not in offline_page and "K-7" not in offline_page

    program.stop()
    browser.open("/patient/galerie?ansicht=liste")
    assert browser.find(".offline-box h1", "Offline")
    browser.wait(lambda: browser.run("return document.readyState === 'complete'"), "the offline page with its files")
    program.start()
    browser.wait(lambda: browser.run("return document.readyState === 'complete' && location.pathname + location.search")
                 == "/patient/galerie?ansicht=liste" and not browser.find_all(".offline-box"), "the page asked for")


# Holds back the answers to requests whose address contains the text, as a slow archive would.
SLOW_ANSWERS = """
const [slow] = arguments;
const fetchNow = window.fetch;
window.fetch = async (url, options) => {
  const answer = await fetchNow(url, options);
  if (decodeURIComponent(String(url)).includes(slow)) await new Promise((resolve) => setTimeout(resolve, 1500));
  return answer;
};
"""


def test_a_slow_answer_for_the_previous_search_or_patient_never_replaces_the_current_one(make_browser, program):
    browser = make_browser(program).login()
    browser.open("/patient/")
    browser.find("#patientTableBody tr", "Paula")
    browser.run(SLOW_ANSWERS, "q=Polar")
    browser.run("performSearch('Polar'); performSearch(\"O'Neil\");")
    browser.find("#patientTableBody tr", "O'Neil")
    browser.run("await new Promise((resolve) => setTimeout(resolve, 2000))")
    first_names = [row.find_elements("css selector", "td")[1].text for row in browser.find_all("#patientTableBody tr")]
    assert first_names == ["O'Neil"]

    browser.run("performSearch('')")
    polar, nasty = (browser.find("#patientTableBody tr", name).get_attribute("data-id") for name in ("Paula", "O'Neil"))
    browser.run(SLOW_ANSWERS, f"details/{polar}")
    browser.run("selectPatient(arguments[0]); selectPatient(arguments[1]);", polar, nasty)
    browser.run("await new Promise((resolve) => setTimeout(resolve, 2000))")
    assert browser.find("#det-vorname").text == "O'Neil"
    assert browser.find("#recordings-accordion .empty-state").text == "Keine Aufnahmen vorhanden."


def unpainted_blocks(pixels, image_size, block=16):
    """The blocks of the fitted image's rectangle that are wholly film black, as (row, column) of their corners.

    The image is fitted and centred in the viewport; the rim of each side is left out for the window's border.
    """
    height, width = pixels.shape[:2]
    scale = min(width / image_size[0], height / image_size[1])
    shown_width, shown_height = image_size[0] * scale, image_size[1] * scale
    top, left = int((height - shown_height) / 2) + 6, int((width - shown_width) / 2) + 6
    bottom, right = int((height + shown_height) / 2) - 6, int((width + shown_width) / 2) - 6
    grey = pixels.max(axis=2)
    return [(row, column) for row in range(top, bottom - block + 1, block // 2)
            for column in range(left, right - block + 1, block // 2)
            if grey[row:row + block, column:column + block].max() <= 6]


def wait_until_painted(browser, viewport, what):
    size = QUADRANTS.shape[::-1]
    browser.wait(lambda: browser.run("return new Promise((resolve) => requestAnimationFrame(() => resolve(true)))")
                 and not unpainted_blocks(browser.pixels(viewport), size), f"the whole picture painted {what}")


def test_at_double_density_every_resize_of_a_window_repaints_its_whole_picture(make_browser, program):
    # The darkest quarter of the chart is far above film black, so any black block inside it is unpainted canvas.
    phone = make_browser(program, size=(390, 844), pixel_ratio=2, touch=True).login().select_patient("Polar")
    phone.open("/untersuchung/")
    phone.click('button[title="Galerie öffnen"]')
    viewport = open_recording(phone, CHART, "WebP")
    wait_until_painted(phone, viewport, "on the phone")
    tall = viewport.rect["height"]
    phone.click('button[title="Werkzeuge"]')
    phone.wait(lambda: viewport.rect["height"] < tall / 2, "the window shortened by the tool sheet")
    wait_until_painted(phone, viewport, "above the tool sheet")
    phone.click("#mobile-tools-sheet button", "Reset")
    phone.wait(lambda: viewport.rect["height"] == tall, "the window back to its height")
    wait_until_painted(phone, viewport, "after the tool sheet")

    desktop = make_browser(program, size=(1280, 800), pixel_ratio=2).login().select_patient("Polar")
    desktop.open("/untersuchung/")
    viewport = open_recording(desktop, CHART, "WebP")
    wait_until_painted(desktop, viewport, "alone")
    alone = viewport.rect
    open_recording(desktop, FLAT, "WebP")
    desktop.wait(lambda: viewport.rect != alone, "the window resized by the second")
    wait_until_painted(desktop, viewport, "beside a second image")
    for width, height in ((1100, 700), (1280, 800)):
        shown = viewport.rect
        desktop.resize(width, height, pixel_ratio=2)
        desktop.wait(lambda: viewport.rect != shown, f"the window resized with the browser at {width}x{height}")
        wait_until_painted(desktop, viewport, f"in a browser of {width}x{height}")
