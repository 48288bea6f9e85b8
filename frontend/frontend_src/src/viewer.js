// The viewports and tools. Only the examination page loads this bundle.

export { setPrimaryTool } from './engine.js';
export { Stage } from './stage.js';
