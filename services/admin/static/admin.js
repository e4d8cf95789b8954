// Shared by every admin page: a form marked data-confirm asks before it is sent (a reboot,
// a deletion), with the attribute's text as the question.
'use strict';

document.addEventListener('submit', (event) => {
  const question = event.target.getAttribute('data-confirm');
  if (question && !window.confirm(question)) event.preventDefault();
});
