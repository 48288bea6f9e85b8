// The three printouts of the examination page. Each shows the images as they are on the screen.

import { activeWindow, openWindows } from '../examination/workspace.js';
import { flash } from '../shared/feedback.js';
import { takenAt, title } from '../shared/recordings.js';
import { Printout } from './printout.js';

const WHOLE_PAGE = { x: 0, y: 0, width: 1, height: 1 };

export function printActiveViewerPdf() {
  return print([activeWindow()].filter(Boolean), onePerPage);
}

export function printAllOpenViewersPdf() {
  return print(openWindows(), onePerPage);
}

export function printArrangedViewersPdf() {
  return print(openWindows(), asArranged);
}

function onePerPage(figures) {
  return figures.map((figure) => ({
    landscape: figure.canvas.width > figure.canvas.height,
    figures: [{ ...figure, box: WHOLE_PAGE }],
  }));
}

function asArranged(figures) {
  const area = document.getElementById('window-area').getBoundingClientRect();
  const boxOf = ({ left, top, width, height }) => ({
    x: (left - area.left) / area.width,
    y: (top - area.top) / area.height,
    width: width / area.width,
    height: height / area.height,
  });
  return [
    {
      landscape: area.width > area.height,
      figures: figures.map((figure) => ({ ...figure, box: boxOf(figure.bounds) })),
    },
  ];
}

function figureOf({ recording, content, element }) {
  return {
    canvas: content?.snapshot?.(),
    caption: [title(recording), takenAt(recording), recording.source_title].filter(Boolean).join(' · '),
    bounds: element.getBoundingClientRect(),
  };
}

async function print(viewerWindows, paginate) {
  const figures = viewerWindows.map(figureOf).filter((figure) => figure.canvas);
  if (figures.length === 0) return flash('Bitte öffnen Sie zuerst ein Bild.', 'warning');
  if (figures.length < viewerWindows.length) flash('Fenster ohne sichtbares Bild werden nicht gedruckt.', 'warning');
  const pages = paginate(figures);
  try {
    const printout = await Printout.create(window.practiceInfo, window.activePatient);
    pages.forEach((page, index) => printout.addPage(page, `Seite ${index + 1} von ${pages.length}`));
    printout.present();
  } catch (error) {
    console.error(error);
    flash('Der Ausdruck konnte nicht erstellt werden.', 'error');
  }
}
