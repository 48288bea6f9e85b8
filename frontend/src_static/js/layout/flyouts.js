// The keyboard side of the choices whose options open in a flyout beside them (class `flyout-group`, with a
// button `flyout-head` and the options in `flyout`). The style sheet opens a flyout on hover and while its group
// is marked `flyout-open`: from when the keyboard reaches the head, or a click on the head, until the focus leaves
// the group. Enter or Space on the head moves into the options; Escape closes them until the focus leaves.
// The mark is set before the focus moves: a hidden option cannot take the focus.

function optionsOf(group) {
  const flyout = group.querySelector('.flyout');
  return flyout ? [...flyout.querySelectorAll('button:not(:disabled)')] : [];
}

function mark(group, open) {
  group.classList.toggle('flyout-open', open);
  group.classList.toggle('flyout-closed', !open);
}

document.addEventListener('click', (event) => {
  const head = event.target.closest('.flyout-head');
  if (!head) return;
  const group = head.closest('.flyout-group');
  mark(group, true);
  const options = optionsOf(group);
  (options.find((option) => option.classList.contains('active')) ?? options[0])?.focus();
});

document.addEventListener('keydown', (event) => {
  const group = event.target.closest?.('.flyout-group');
  if (!group || event.key !== 'Escape' || group.classList.contains('flyout-closed')) return;
  mark(group, false);
  group.querySelector('.flyout-head')?.focus();
});

document.addEventListener('focusin', (event) => {
  const head = event.target.closest?.('.flyout-head');
  const group = head?.closest('.flyout-group');
  if (group && head.matches(':focus-visible') && !group.classList.contains('flyout-closed')) mark(group, true);
});

document.addEventListener('focusout', (event) => {
  const group = event.target.closest?.('.flyout-group');
  if (group && !group.contains(event.relatedTarget)) group.classList.remove('flyout-open', 'flyout-closed');
});
