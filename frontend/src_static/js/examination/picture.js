// A picture is one decoded version of an image:
//   width, height
//   planes        one typed array for grey, three for red, green and blue
//   black, white  the sample values that are shown as black and as white
//   inverted      true when the right polarity is the opposite of that

import { element } from '../shared/dom.js';

export const NEUTRAL_ADJUSTMENTS = Object.freeze({
  brightness: 0,
  contrast: 1,
  gamma: 1,
  sharpening: 0,
  inverted: false,
});

// Lossy formats tint grey pixels by a step or two.
const GREY_TOLERANCE = 2;
const TONE_STEPS = 4096;
const SHARPENING_STRENGTH = 3;

// `source` is a loaded image element or a file in a format that browsers read.
export async function decodeRaster(source) {
  const bitmap = await createImageBitmap(source);
  const { width, height } = bitmap;
  const context = element('canvas', { width, height }).getContext('2d', { willReadFrequently: true });
  context.drawImage(bitmap, 0, 0);
  bitmap.close();
  const rgba = context.getImageData(0, 0, width, height).data;
  const channels = isGrey(rgba) ? [1] : [0, 1, 2];
  return { width, height, planes: channels.map((channel) => extractPlane(rgba, channel)), black: 0, white: 255 };
}

function isGrey(rgba) {
  for (let index = 0; index < rgba.length; index += 4) {
    const green = rgba[index + 1];
    if (Math.abs(rgba[index] - green) > GREY_TOLERANCE || Math.abs(rgba[index + 2] - green) > GREY_TOLERANCE)
      return false;
  }
  return true;
}

function extractPlane(rgba, channel) {
  const plane = new Uint8Array(rgba.length / 4);
  for (let index = 0; index < plane.length; index++) plane[index] = rgba[index * 4 + channel];
  return plane;
}

// Draws the picture at its own size. The adjustments work on the stored samples, so they bring
// out detail of a 16-bit image that its 8-bit rendering would have lost.
export function paint(canvas, picture, adjustments) {
  const { width, height } = picture;
  const [red, green = red, blue = red] = picture.planes.map((plane) =>
    sharpen(applyTones(plane, picture, adjustments), width, height, adjustments.sharpening),
  );
  const image = new ImageData(width, height);
  const pixels = new Uint32Array(image.data.buffer);
  for (let index = 0; index < pixels.length; index++)
    pixels[index] = 0xff000000 | (blue[index] << 16) | (green[index] << 8) | red[index];
  Object.assign(canvas, { width, height }).getContext('2d').putImageData(image, 0, 0);
}

// Brightness and gamma come after the inversion, so that "more" is brighter in either polarity.
function applyTones(plane, picture, { brightness, contrast, gamma, inverted }) {
  const curve = Uint8ClampedArray.from(
    { length: TONE_STEPS },
    (_, step) => 255 * (step / (TONE_STEPS - 1)) ** (1 / gamma),
  );
  const polarity = inverted === Boolean(picture.inverted) ? 1 : -1;
  const slope = (polarity * contrast * (TONE_STEPS - 1)) / (picture.white - picture.black || 1);
  const offset = (0.5 + brightness / 200) * (TONE_STEPS - 1) - (slope * (picture.black + picture.white)) / 2 + 0.5;

  const toned = new Uint8ClampedArray(plane.length);
  for (let index = 0; index < plane.length; index++) {
    const step = plane[index] * slope + offset;
    toned[index] = curve[step < 0 ? 0 : step >= TONE_STEPS ? TONE_STEPS - 1 : step | 0];
  }
  return toned;
}

// An unsharp mask. Its radius grows with the image, so that the effect shows at the size of a window.
function sharpen(plane, width, height, amount) {
  if (amount === 0) return plane;
  const across = Math.max(1, Math.round(Math.max(width, height) / 700));
  const down = across * width;
  const strength = amount * SHARPENING_STRENGTH;
  const sharpened = plane.slice();
  for (let row = across; row < height - across; row++) {
    for (let index = row * width + across, end = (row + 1) * width - across; index < end; index++) {
      const surroundings =
        (plane[index - across] + plane[index + across] + plane[index - down] + plane[index + down]) / 4;
      sharpened[index] = plane[index] + strength * (plane[index] - surroundings);
    }
  }
  return sharpened;
}
