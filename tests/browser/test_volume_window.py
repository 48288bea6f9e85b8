"""A CBCT volume on the examination page: its preparation, three slices and the views along a jaw curve."""

from datetime import datetime

import pytest

from samples import radiographs
from samples.orvanis import VOLUME, OrvanisArchive
from samples.people import people
from tests.support import volumes
from tests.support.archives import RADIOGRAPH


@pytest.fixture
def examination(make_program, make_browser, tmp_path):
    archive = OrvanisArchive(tmp_path / "archive")
    person = people(1)[0]
    patient = archive.add_patient(person)
    volumes.write_volume(tmp_path / "CT.dcm", volumes.volume_array(frames=40, rows=60, cols=80),
                         pixel_spacing=(0.3, 0.3), SliceThickness=0.6)
    archive.add_recording(patient, "CT.dcm", (tmp_path / "CT.dcm").read_bytes(), kind=VOLUME)
    program = make_program(DATA_SOURCES={"orvanis": archive.settings()})
    browser = make_browser(program).login().select_patient(person.last_name)
    browser.open("/untersuchung/")
    browser.click(".recording-card")
    return browser


def loaded(browser, selector):
    """The natural size of a displayed image, once it has one."""
    return browser.wait(lambda: browser.run("const image = arguments[0]; return image.naturalWidth && "
                                            "[image.naturalWidth, image.naturalHeight]", browser.find(selector)),
                        selector)


def test_a_volume_opens_as_three_slices_in_true_proportion(examination):
    assert loaded(examination, 'img[alt="Axiale Schicht"]') == [80, 60]
    assert loaded(examination, 'img[alt="Koronale Schicht"]') == [80, 40]
    assert loaded(examination, 'img[alt="Sagittale Schicht"]') == [60, 40]
    # 60 rows of 0.3 mm across, 40 frames of 0.6 mm down: 18 mm by 24 mm.
    sagittal = examination.find('img[alt="Sagittale Schicht"]').size
    assert sagittal["width"] / sagittal["height"] == pytest.approx(0.75, rel=0.02)
    assert "Axial 21 / 40" in examination.find(".volume-pane figcaption").text

    examination.set_value('input[aria-label="Axiale Schicht"]', 3)
    examination.wait(lambda: "Axial 4 / 40" in examination.find(".volume-pane figcaption").text)


@pytest.mark.parametrize("size", [(1440, 900), (390, 844)])
def test_a_jaw_curve_drawn_on_the_axial_slice_gives_the_panorama_and_a_cross_section(examination, size):
    examination.resize(*size)
    axial = examination.find('img[alt="Axiale Schicht"]')
    loaded(examination, 'img[alt="Axiale Schicht"]')
    assert examination.find(".volume-curve-pane figcaption", "Kurve")
    assert not examination.find_all(".volume-curve-pane img"), "no picture, no broken-image sign"
    if size[0] < 900:
        examination.run("closeExamGallery()")  # on a phone it lies above the window
    width, height = axial.size["width"], axial.size["height"]
    for x, y in ((0.2, 0.3), (0.5, 0.8), (0.8, 0.3)):
        examination.mouse().move_to_element_with_offset(axial, int((x - 0.5) * width), int((y - 0.5) * height)).click().perform()
    assert len(examination.run("return document.querySelector('.volume-curve polyline')"
                               ".getAttribute('points').split(' ')")) == 3
    assert loaded(examination, 'img[alt="Panorama"]') == [1000, 40]
    assert loaded(examination, 'img[alt="Querschnitt"]') == [320, 40]

    # The hint has done its work. Clearing stands above the curve's views, which the panorama makes tall: on a
    # desktop it is in sight as drawn, without scrolling.
    assert not examination.find_all(".volume-curve-pane p", "Klicken Sie im axialen Bild")
    clear = examination.find(".volume-curve-pane button", "Kurve löschen")
    if size[0] >= 900:
        assert examination.run("""const [button, view] = [arguments[0], document.querySelector('.volume-view')]
            .map((each) => each.getBoundingClientRect());
            return button.top >= view.top && button.bottom <= view.bottom;""", clear)
    clear.click()
    assert examination.find(".volume-curve-pane p", "Klicken Sie im axialen Bild")
    assert not examination.find_all(".volume-curve-pane button", "Kurve löschen")


@pytest.mark.parametrize("phone", [False, True], ids=["desktop", "phone"])
def test_the_tools_that_do_nothing_on_a_volume_are_not_offered_there(make_program, make_browser, tmp_path, phone):
    archive = OrvanisArchive(tmp_path / "archive")
    person = people(1)[0]
    patient = archive.add_patient(person)
    volumes.write_volume(tmp_path / "CT.dcm", volumes.volume_array(frames=20, rows=30, cols=40))
    archive.add_recording(patient, "CT.dcm", (tmp_path / "CT.dcm").read_bytes(), kind=VOLUME)
    archive.add_recording(patient, "a.tif", radiographs.encode(RADIOGRAPH, "TIFF"), radiographs.preview(RADIOGRAPH),
                          taken=datetime(2025, 3, 4, 10, 0))
    program = make_program(DATA_SOURCES={"orvanis": archive.settings()})
    options = {"size": (390, 844), "touch": True} if phone else {}
    browser = make_browser(program, **options).login().select_patient(person.last_name)
    browser.open("/untersuchung/")
    panel = "#mobile-tools-sheet" if phone else "#tools-panel"

    def offered():
        """The sections and toolbar buttons in sight, once the panel has come to rest: the phone's sheet slides in,
        and until it has, its lower sections are still below the screen."""
        if not browser.find_all(panel) or browser.find(panel).get_attribute("aria-hidden") == "true":
            browser.click('button[title="Werkzeuge"]' if phone else '.side-tab[data-panel="tools-panel"]')
        if browser.run("return arguments[0].getAnimations().length", browser.find(panel)):
            return None
        toolbar = [button.get_attribute("aria-label") for button in browser.find_all(".mobile-toolbar button")]
        return ([text.lower() for text in browser.texts(f"{panel} .eyebrow")],
                [label for label in toolbar if label in ("Verschieben", "Zoom")])

    if phone:
        everything = (["bildanpassung", "ausrichtung", "aktionen"], ["Verschieben", "Zoom"])
        on_volume = (["aktionen"], [])
    else:
        everything = (["navigation", "drucken", "bildanpassung", "ausrichtung", "messen"], [])
        on_volume = (["drucken"], [])
    browser.wait(lambda: offered() == everything, "the tools for a radiograph")
    for taken, shown in [("06.05.2024", on_volume), ("04.03.2025", everything)]:
        if phone:
            browser.run("toggleMobileToolsSheet(false)")
        browser.run("openExamGallery()")
        browser.click("#gallery-list .recording-card", taken)
        if phone:
            browser.run("closeExamGallery()")
        browser.find(".viewer-window.active")
        browser.wait(lambda: offered() == shown, f"the tools for the recording of {taken}")
