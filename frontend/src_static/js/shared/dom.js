// Builds DOM nodes. Text always becomes a text node, so archive data can never turn into markup.

export const byId = (id) => document.getElementById(id);

// element('button', { class: 'btn', onclick: save }, icon('fa-check'), 'Speichern')
// Functions become event listeners. Attributes and children that are null, undefined or false are left out.
export function element(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (typeof value === 'function') node.addEventListener(name.replace(/^on/, ''), value);
    else if (isPresent(value)) node.setAttribute(name, value === true ? '' : value);
  }
  node.append(...children.flat().filter(isPresent));
  return node;
}

function isPresent(value) {
  return value !== null && value !== undefined && value !== false;
}

export function icon(name) {
  return element('i', { class: `fa-solid ${name}`, 'aria-hidden': 'true' });
}

export function closeButton(label, onclick) {
  return element('button', { type: 'button', class: 'close-mark', title: label, 'aria-label': label, onclick }, '×');
}

// Shows a value, or a dash for a missing one.
export function showValue(id, value) {
  byId(id).textContent = (value ?? '') === '' ? '-' : value;
}
