// Shared by every admin page: a form marked data-confirm asks before it is sent (a reboot,
// a deletion), with the attribute's text as the question; slow work says that it runs.
'use strict';

document.addEventListener('submit', (event) => {
  const question = event.target.getAttribute('data-confirm');
  if (question && !window.confirm(question)) event.preventDefault();
});

// A form or link marked data-busy starts slow work (a connection brought up, a test): once it
// goes, the attribute's text says so beside it, until the answer replaces the page.
function showBusy(node, text = node.getAttribute('data-busy')) {
  let note = node.nextElementSibling;
  if (!note || !note.classList.contains('busy')) {
    note = document.createElement('p');
    note.className = 'message busy';
    note.setAttribute('role', 'status');
    node.after(note);
  }
  note.textContent = text;
}
document.addEventListener('submit', (event) => {
  if (!event.defaultPrevented && event.target.hasAttribute('data-busy')) showBusy(event.target);
});
document.addEventListener('click', (event) => {
  const link = event.target.closest && event.target.closest('a[data-busy]');
  if (link) showBusy(link.closest('p') || link, link.getAttribute('data-busy'));
});

// The one way the admin writes a time: "2026-12-15 22:51:53", the box's local time as the
// server's pages write it. In the zone named (the box's, where a page knows it), else the
// browser's.
window.taluvexTime = (unix, zone) => {
  const options = {
    year: 'numeric', month: '2-digit', day: '2-digit',
    hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
  };
  const date = new Date(unix * 1000);
  let parts;
  try {
    parts = new Intl.DateTimeFormat('en-US', { ...options, timeZone: zone || undefined })
      .formatToParts(date);
  } catch (e) {
    parts = new Intl.DateTimeFormat('en-US', options).formatToParts(date);
  }
  const part = (type) => parts.find((p) => p.type === type).value;
  return `${part('year')}-${part('month')}-${part('day')} ` +
    `${part('hour')}:${part('minute')}:${part('second')}`;
};
