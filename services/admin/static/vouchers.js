// The voucher page's reprint form: "Print selected" sends the ticked rows' codes; the other
// button prints the page's filter. A row's revoke and extend forms post to its code as one
// path segment: a code a board made may hold "/", "#" or "?", which the page's markup cannot
// encode.
'use strict';

document.addEventListener('DOMContentLoaded', () => {
  document.querySelectorAll('#vouchers tr[data-code] form[data-verb]').forEach((rowForm) => {
    const code = rowForm.closest('tr').dataset.code;
    rowForm.setAttribute('action',
      '/vouchers/' + encodeURIComponent(code) + '/' + rowForm.dataset.verb);
  });

  const form = document.getElementById('voucher-reprint');
  if (!form) return;
  const codes = document.getElementById('reprint-codes');
  form.addEventListener('submit', (event) => {
    const selected = event.submitter && event.submitter.hasAttribute('data-selected');
    const picked = Array.from(document.querySelectorAll('#vouchers input.pick:checked'))
      .map((box) => box.value);
    codes.value = selected ? picked.join(',') : '';
    if (selected && picked.length === 0) event.preventDefault();
  });
});
