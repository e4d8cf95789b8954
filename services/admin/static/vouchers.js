// The voucher page's reprint form: "Print selected" sends the ticked rows' codes; the other
// button prints the page's filter.
'use strict';

document.addEventListener('DOMContentLoaded', () => {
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
