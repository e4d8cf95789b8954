// Shared by every admin page: a form marked data-confirm asks before it is sent (a reboot,
// a deletion), with the attribute's text as the question.
'use strict';

document.addEventListener('submit', (event) => {
  const question = event.target.getAttribute('data-confirm');
  if (question && !window.confirm(question)) event.preventDefault();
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
