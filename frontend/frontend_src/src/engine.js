// The rendering engine and the tools that all windows share.

import * as core from '@cornerstonejs/core';
import * as tools from '@cornerstonejs/tools';
import { ZoomTool } from './zoom_tool.js';

const { MouseBindings } = tools.Enums;

// A flat image gains nothing from WebGL, and terminal sessions and older practice computers often
// lack it. Drawing on a plain canvas gives the same pixels everywhere.
core.init({ rendering: { useCPURendering: true } });
tools.init();

export const engine = new core.RenderingEngine('DVT_ENGINE');
export const toolGroup = tools.ToolGroupManager.createToolGroup('examination');

// The layout releases both when a newer page takes over.
window.cornerstone = { getRenderingEngine: core.getRenderingEngine, cache: core.cache };

export const ANNOTATION_COLOR = 'rgb(255, 214, 10)';
export const angleText = (degrees) => `${degrees.toFixed(1).replace('.', ',')}°`;

// What each tool does besides being the chosen one.
const STANDING_BINDINGS = {
  Pan: [{ mouseButton: MouseBindings.Auxiliary }],
  Zoom: [{ mouseButton: MouseBindings.Secondary }, { mouseButton: MouseBindings.Wheel }, { numTouchPoints: 2 }],
  Angle: [],
};

for (const tool of [tools.PanTool, ZoomTool, tools.AngleTool]) tools.addTool(tool);
toolGroup.addTool('Pan');
toolGroup.addTool('Zoom');
toolGroup.addTool('Angle', {
  getTextLines(data, targetId) {
    const angle = data.cachedStats[targetId]?.angle;
    return Number.isFinite(angle) ? [angleText(angle)] : undefined;
  },
});

const { style } = tools.annotation.config;
style.setDefaultToolStyles({
  global: {
    ...style.getDefaultToolStyles().global,
    ...Object.fromEntries(
      [
        ...['color', 'colorHighlighted', 'colorSelected'],
        ...['textBoxColor', 'textBoxColorHighlighted', 'textBoxColorSelected'],
      ].map((name) => [name, ANNOTATION_COLOR]),
    ),
    lineWidth: '1.5',
    textBoxFontFamily: 'Roboto, sans-serif',
    textBoxFontSize: '15px',
  },
});

// Chooses what the left mouse button or one finger does: 'Pan', 'Zoom' or 'Angle'.
export function setPrimaryTool(chosen) {
  for (const [name, standing] of Object.entries(STANDING_BINDINGS)) {
    const bindings = name === chosen ? [...standing, { mouseButton: MouseBindings.Primary }] : standing;
    toolGroup.setToolPassive(name, { removeAllBindings: true });
    if (bindings.length > 0) toolGroup.setToolActive(name, { bindings });
  }
}

setPrimaryTool('Pan');
