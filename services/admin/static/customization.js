// The Customization page: the preview follows the portal form's unsaved values, and a banner
// upload goes through the JSON route, then the page comes back with the staged image.
'use strict';

(() => {
  const form = document.getElementById('portal-form');
  const frame = document.getElementById('preview');
  let timer = null;

  function previewUrl() {
    const query = new URLSearchParams();
    for (const input of form.querySelectorAll('[data-preview]')) {
      query.set(input.getAttribute('data-preview'), input.value.trim());
    }
    const page = document.querySelector('input[name="preview_page"]:checked');
    if (page && page.value === 'status') query.set('page', 'status');
    const remove = document.getElementById('banner_remove');
    if (remove && remove.checked) query.set('nobanner', '1');
    return '/customization/preview?' + query.toString();
  }

  function refresh() {
    clearTimeout(timer);
    timer = setTimeout(() => { frame.src = previewUrl(); }, 250);
  }

  form.addEventListener('input', refresh);
  form.addEventListener('change', refresh);
  for (const radio of document.querySelectorAll('input[name="preview_page"]')) {
    radio.addEventListener('change', refresh);
  }
  frame.src = previewUrl();

  const bannerForm = document.getElementById('banner-form');
  const bannerError = document.getElementById('banner-error');
  bannerForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    bannerError.hidden = true;
    const file = document.getElementById('banner-file').files[0];
    const body = new FormData();
    body.append('banner', file || new Blob([]), file ? file.name : '');
    let answer = null;
    try {
      const response = await fetch('/customization/banner/upload', { method: 'POST', body });
      answer = await response.json();
    } catch (e) {
      answer = { ok: false, error: 'The upload did not go through. Try again.' };
    }
    if (answer.ok) {
      window.location.assign('/customization?flash=banner_uploaded');
      return;
    }
    bannerError.textContent = answer.error;
    bannerError.hidden = false;
  });
})();
