// The network page: the router-API password is not part of the page; Reveal asks for it with
// a post of its own and shows it in the masked field.
'use strict';

document.addEventListener('DOMContentLoaded', () => {
  const button = document.getElementById('rosapi-reveal');
  const field = document.getElementById('rosapi-pass');
  if (!button || !field) return;
  button.addEventListener('click', async () => {
    button.disabled = true;
    try {
      const answer = await fetch('/api/network/rosapi-password', {
        method: 'POST',
        credentials: 'same-origin',
        cache: 'no-store',
      });
      const body = await answer.json();
      if (answer.ok && body.ok) {
        field.value = body.password;
        field.type = 'text';
      } else {
        button.textContent = 'Could not read the password';
      }
    } catch (e) {
      button.textContent = 'Could not read the password';
    } finally {
      button.disabled = false;
    }
  });
});
