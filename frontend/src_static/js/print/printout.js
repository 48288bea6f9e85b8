import { getFile } from '../shared/http.js';

// Lengths are in millimetres.
const MARGIN = 14;
const LOGO_SIZE = 16;
const LINE_HEIGHT = 4.2;
const CAPTION_HEIGHT = 6;
const FOOTER_HEIGHT = 8;
const GAP = 3;

// The standard PDF fonts would garble a name such as Şahin or Łukasz.
const FONTS = { normal: 'Roboto-Regular.ttf', bold: 'Roboto-Medium.ttf' };

const joined = (separator, ...parts) => parts.filter(Boolean).join(separator);
const labelled = (label, value) => value && `${label} ${value}`;

// A PDF document of A4 pages, each headed by the practice and the patient.
export class Printout {
  #pdf;
  #practice;
  #patient;

  static async create(practice, patient) {
    const { jsPDF } = await import('/static/js/bundles/pdf.js');
    const pdf = new jsPDF({ unit: 'mm', format: 'a4', compress: true });
    pdf.deletePage(1);
    pdf.setProperties({ title: `Aufnahmen ${patient.name}`, creator: 'Tavrinox 4 Web' });
    for (const [style, file] of Object.entries(FONTS)) {
      pdf.addFileToVFS(file, await asBase64((await getFile(`/static/fonts/${file}`)).blob));
      pdf.addFont(file, 'Roboto', style);
    }
    return new Printout(pdf, practice, patient);
  }

  constructor(pdf, practice, patient) {
    this.#pdf = pdf;
    this.#practice = practice;
    this.#patient = patient;
  }

  // Each figure is { canvas, caption, box }, the box in fractions of the room between header and footer.
  addPage({ landscape, figures }, pageLabel) {
    this.#pdf.addPage('a4', landscape ? 'landscape' : 'portrait');
    const width = this.#pdf.internal.pageSize.getWidth() - 2 * MARGIN;
    const bottom = this.#pdf.internal.pageSize.getHeight() - MARGIN;
    const top = this.#drawHeader(width);
    const height = bottom - FOOTER_HEIGHT - top;
    for (const { box, ...figure } of figures)
      this.#drawFigure(figure, MARGIN + box.x * width, top + box.y * height, box.width * width, box.height * height);

    this.#setFont(8, 'normal');
    const printedOn = new Date().toLocaleDateString('de-DE', { dateStyle: 'medium' });
    this.#pdf.text('Nicht zur Befundung bestimmt. Darstellung nicht maßstabsgetreu.', MARGIN, bottom);
    this.#pdf.text(`Gedruckt am ${printedOn} · ${pageLabel}`, MARGIN + width, bottom, { align: 'right' });
  }

  // Opens the document for printing, or saves it where the browser blocks the new tab.
  present() {
    this.#pdf.autoPrint();
    if (!window.open(this.#pdf.output('bloburl'))) this.#pdf.save('Ausdruck.pdf');
  }

  // Returns where the room below it begins.
  #drawHeader(width) {
    const { PRAXIS, ZUSATZ, STRASSE, PLZ, STADT, LAND, TELEFON, FAX, EMAIL, WEB } = this.#practice;
    const { name, geburtsdatum, cardid } = this.#patient;
    const indent = this.#drawLogo() ? LOGO_SIZE + 4 : 0;
    const practiceLines = [
      ZUSATZ,
      joined(', ', STRASSE, joined(' ', PLZ, STADT), LAND),
      joined(' · ', labelled('Tel.', TELEFON), labelled('Fax', FAX)),
      joined(' · ', EMAIL, WEB),
    ];
    const patientLines = [labelled('Geburtsdatum', geburtsdatum), labelled('ID', cardid)];
    const bottom = Math.max(
      MARGIN + LOGO_SIZE,
      this.#drawBlock(PRAXIS ?? '', practiceLines, MARGIN + indent, width * 0.58 - indent, 'left'),
      this.#drawBlock(name, patientLines, MARGIN + width, width * 0.4, 'right'),
    );
    this.#pdf.setDrawColor(170).line(MARGIN, bottom + GAP, MARGIN + width, bottom + GAP);
    return bottom + 2.5 * GAP;
  }

  #drawLogo() {
    if (!this.#practice.LOGO_BASE64) return false;
    try {
      this.#pdf.addImage(this.#practice.LOGO_BASE64, MARGIN, MARGIN, LOGO_SIZE, LOGO_SIZE);
      return true;
    } catch (error) {
      console.warn('Praxislogo nicht lesbar:', error);
      return false;
    }
  }

  // Returns the baseline of the last line.
  #drawBlock(heading, lines, x, width, align) {
    let y = MARGIN;
    const write = (text, lineHeight) => {
      for (const line of this.#pdf.splitTextToSize(String(text), width))
        this.#pdf.text(line, x, (y += lineHeight), { align });
    };
    this.#setFont(12, 'bold');
    write(heading, LINE_HEIGHT + 0.6);
    this.#setFont(9, 'normal');
    for (const line of lines.filter(Boolean)) write(line, LINE_HEIGHT);
    return y;
  }

  #drawFigure({ canvas, caption }, x, y, width, height) {
    const scale = Math.min((width - GAP) / canvas.width, (height - CAPTION_HEIGHT) / canvas.height);
    const [shownWidth, shownHeight] = [canvas.width * scale, canvas.height * scale];
    const top = y + (height - CAPTION_HEIGHT - shownHeight) / 2;
    this.#pdf.addImage(
      canvas.toDataURL('image/jpeg', 0.95),
      'JPEG',
      x + (width - shownWidth) / 2,
      top,
      shownWidth,
      shownHeight,
    );
    this.#setFont(9, 'normal');
    this.#pdf.text(caption, x + width / 2, top + shownHeight + LINE_HEIGHT, { align: 'center', maxWidth: width });
  }

  #setFont(size, style) {
    this.#pdf
      .setFont('Roboto', style)
      .setFontSize(size)
      .setTextColor(style === 'bold' ? 0 : 60);
  }
}

function asBase64(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result.split(',')[1]);
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(blob);
  });
}
