"""The examination page in headless Chromium: from the click on a recording to its preview on the screen,
and which pages load the viewer's bundles."""

import statistics

from samples.orvanis import build_sample
from tests.support.browser import Browser
from tests.support.program import Program

CLICKS = 15

# Clicks a card of the gallery panel and resolves to the milliseconds until the preview of the new
# window has been painted: decoded, in the document, and one frame later.
CLICK_TO_PREVIEW = """
const [card] = arguments;
const start = performance.now();
card.click();
const preview = () => [...document.querySelectorAll('.viewer-window.active .viewer-body img, .viewer-window.active canvas')];
while (!preview().some((each) => each.tagName === 'CANVAS' || (each.complete && each.naturalWidth > 0)))
  await new Promise(requestAnimationFrame);
await new Promise(requestAnimationFrame);
const elapsed = performance.now() - start;
document.querySelector('.viewer-window.active .close-mark').click();
return elapsed;
"""


def click_to_preview(browser):
    browser.open("/untersuchung/")
    browser.find("#gallery-list .recording-card")
    cards = browser.find_all("#gallery-list .recording-card")
    return [browser.run(CLICK_TO_PREVIEW, cards[index % len(cards)]) for index in range(CLICKS)]


def bundles_loaded(browser, page):
    browser.open(page)
    browser.wait_for_page(page)
    return browser.run(
        "return performance.getEntriesByType('resource').map((each) => new URL(each.name).pathname)"
        ".filter((path) => path.startsWith('/static/js/bundles/'))"
    )


def run(report, folder):
    (folder / "archive").mkdir()
    entry = build_sample(folder / "archive")
    with Program(folder / "data", DATA_SOURCES={"orvanis": entry}) as program, Browser(program, folder / "browser") as browser:
        browser.login().select_patient("Müller")
        times = click_to_preview(browser)
        report.limit("click on a recording to its preview on screen, median", statistics.median(times), "ms", at_most=200)
        report.limit("the same, slowest of the clicks", max(times), "ms", at_most=200)
        for page in ("/", "/patient/", "/patient/galerie"):
            report.limit(f"viewer bundles loaded by {page}", len(bundles_loaded(browser, page)), "files", at_most=0)
        browser.check_console()
