// The live traffic table: /api/traffic once a second while the tab is visible, at once when
// it becomes visible again, nothing while it is hidden. Devices without a voucher are not
// shaped, so they have no rate of their own: they read "not metered" and are not counted as
// customers. Host names, codes and MACs come from customers' devices and boards: they only
// ever reach the page as text.
'use strict';

(() => {
  const rowsEl = document.getElementById('traffic-rows');
  const POLL_MS = 1000;

  // null: the counters could not be read.
  function rate(kbps) {
    if (kbps === null) return 'unknown';
    return kbps >= 1000 ? (kbps / 1000).toFixed(1) + ' Mbit/s' : kbps + ' kbit/s';
  }

  function cell(text, title) {
    const td = document.createElement('td');
    td.textContent = text;
    if (title) td.title = title;
    return td;
  }

  // "shared" when the client's own device and something behind it were seen, "maybe shared"
  // when only forwarded packets were; the evidence in the badge's title.
  function sharingCell(sharing) {
    const td = document.createElement('td');
    if (!sharing || sharing.state === 'clean') return td;
    const badge = document.createElement('span');
    badge.className = 'badge sharing-' + sharing.state;
    badge.textContent = sharing.state === 'confirmed' ? 'shared' : 'maybe shared';
    badge.title = 'direct packets: ' + sharing.own_packets + ', one hop further: ' +
        sharing.hop_packets + ', connections: ' + sharing.flows +
        (sharing.busy ? ' (many for one device)' : '');
    td.append(badge);
    return td;
  }

  function row(client) {
    const tr = document.createElement('tr');
    if (client.unbound) {
      tr.className = 'unbound';
      const who = [client.hostname, client.mac].filter((t) => t).join(' ');
      const where = client.segment ? client.segment : '';
      tr.append(cell(client.ip), cell(who, where), cell(''), cell(client.online ? 'online' : 'offline'),
          cell('not metered'), cell('not metered'), cell(client.role === 'unknown' ? '' : client.role));
      return tr;
    }
    const where = client.vlan === null ? '' : 'VLAN ' + client.vlan;
    tr.append(cell(client.ip || '(away)'), cell(client.mac, where), cell(client.code),
        cell(client.status || 'no voucher'), cell(rate(client.down_kbps)), cell(rate(client.up_kbps)),
        sharingCell(client.sharing));
    return tr;
  }

  function show(clients) {
    rowsEl.replaceChildren(...clients.map(row));
    const active = clients.filter((c) => !c.unbound && c.status === 'active').length;
    const count = (id, n, one, many) => {
      document.getElementById(id).textContent = String(n);
      document.getElementById(id + '-noun').textContent = n === 1 ? one : many;
    };
    count('traffic-active', active, 'customer', 'customers');
    count('traffic-total', clients.length, 'device', 'devices');
  }

  let running = false;
  async function poll() {
    if (running || document.visibilityState !== 'visible') return;
    running = true;
    try {
      const res = await fetch('/api/traffic', {credentials: 'same-origin', cache: 'no-store'});
      if (res.status === 403) {
        window.location.assign('/login');
        return;
      }
      if (res.ok) show((await res.json()).clients);
    } catch (e) {
      // The table stays as it was until the next poll.
    } finally {
      running = false;
    }
  }

  poll();
  setInterval(poll, POLL_MS);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') poll();
  });
})();
