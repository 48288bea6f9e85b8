// Builds everything under ../static_template that comes from npm: bundles, fonts, icons, licence texts.

import esbuild from 'esbuild';
import fs from 'node:fs';
import { copyVendorFiles, writeLicences } from './tools/vendor_files.js';

const TARGET = '../static_template';

fs.rmSync(`${TARGET}/js`, { recursive: true, force: true });

const { metafile } = await esbuild.build({
  entryPoints: {
    viewer: 'src/viewer.js',
    dicom: 'src/dicom.js',
    pdf: 'src/pdf.js',
    // The DICOM loader looks for this file beside itself.
    decodeImageFrameWorker: 'node_modules/@cornerstonejs/dicom-image-loader/dist/esm/decodeImageFrameWorker.js',
  },
  outdir: `${TARGET}/js/bundles`,
  bundle: true,
  splitting: true,
  format: 'esm',
  target: 'es2022',
  minify: true,
  legalComments: 'none',
  metafile: true,
  logLevel: 'error',
  external: [
    // jsPDF loads these for HTML and SVG input, which it never gets from us.
    ...['html2canvas', 'dompurify', 'canvg'],
    // The codecs ask for these when they run under Node.js.
    ...['fs', 'path', 'node:*'],
  ],
});

const bundledFiles = Object.values(metafile.outputs).flatMap(({ inputs }) => Object.keys(inputs));
copyVendorFiles(TARGET);
writeLicences(`${TARGET}/licenses`, bundledFiles);
