// The dashboard's live figures: the health cards and the server clock every 5 s, the WAN
// gauge every 2 s, the traffic history and the business review every minute (those two
// paused while the tab is hidden). The clock card moves on by itself every second and is
// set to the server's time again at every poll, so that a drift or a jump shows.
// Every value goes onto the page as text.
'use strict';

(() => {
  const byId = (id) => document.getElementById(id);
  const setText = (id, value) => {
    const el = byId(id);
    if (el) el.textContent = value === null || value === undefined ? '\u2013' : String(value);
  };

  // A poll answered 403 means the session ended: the login page says so.
  async function getJson(url) {
    const res = await fetch(url, {credentials: 'same-origin', cache: 'no-store'});
    if (res.status === 403) {
      window.location.assign('/login');
      throw new Error('signed out');
    }
    if (!res.ok) throw new Error(url + ': ' + res.status);
    return res.json();
  }

  // --- clock ---
  let clockUnix = Number(byId('clock').dataset.nowUnix) || null;
  function showClock() {
    if (clockUnix === null) return;
    setText('clock-time', new Date(clockUnix * 1000).toLocaleString());
  }
  setInterval(() => {
    if (clockUnix !== null) clockUnix += 1;
    showClock();
  }, 1000);
  showClock();

  // --- health and clients ---
  function showCores(cores) {
    const holder = byId('cpu-cores');
    holder.replaceChildren();
    for (const pct of cores) {
      const core = document.createElement('span');
      core.className = 'core';
      core.textContent = pct + '%';
      holder.append(core, ' ');
    }
  }
  async function pollStatus() {
    const status = await getJson('/api/network-status');
    const s = status.system;
    // null: the authorized set could not be read, which is no count of 0.
    setText('connected-clients',
        status.connected_clients === null ? 'unknown' : status.connected_clients);
    setText('cpu-used', s.cpu_used_pct);
    showCores(s.cpu_cores);
    setText('cpu-temp', s.cpu_temp_c === null ? null : s.cpu_temp_c + ' \u00b0C');
    setText('mem-used', s.mem_used_pct);
    setText('mem-available', s.mem_available);
    setText('mem-total', s.mem_total);
    setText('disk-used', s.disk_used_pct);
    setText('disk-free', s.disk_free);
    setText('disk-total', s.disk_total);
    setText('clock-tz', status.clock.tz);
    setText('clock-sync', status.clock.ntp_synced ? 'yes' : 'no');
    clockUnix = status.clock.now_unix;
    showClock();
  }

  // --- WAN gauge ---
  async function pollWan() {
    const t = await getJson('/api/wan-throughput');
    setText('wan-down', t.down_kbps);
    setText('wan-up', t.up_kbps);
    setText('wan-down-cap', t.down_cap_kbps);
    setText('wan-up-cap', t.up_cap_kbps);
    setText('wan-down-pct', t.down_pct);
    setText('wan-up-pct', t.up_pct);
    byId('wan-down-meter').value = t.down_pct;
    byId('wan-up-meter').value = t.up_pct;
  }

  // --- history chart ---
  const SVG = 'http://www.w3.org/2000/svg';
  function polyline(points, colour) {
    const line = document.createElementNS(SVG, 'polyline');
    line.setAttribute('points', points.join(' '));
    line.setAttribute('fill', 'none');
    line.setAttribute('stroke', colour);
    line.setAttribute('stroke-width', '1.5');
    return line;
  }
  function formatBytes(n) {
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let i = 0;
    while (n >= 1024 && i < units.length - 1) {
      n /= 1024;
      i += 1;
    }
    return (i === 0 ? n : n.toFixed(1)) + ' ' + units[i];
  }
  async function pollHistory() {
    const range = byId('history-range').elements.range.value;
    const h = await getJson('/api/history?range=' + encodeURIComponent(range));
    const chart = byId('history-chart');
    chart.replaceChildren();
    const points = h.points;
    if (points.length > 0) {
      const top = Math.max(1, ...points.map((p) => Math.max(p.down_kbps, p.up_kbps)));
      const span = Math.max(1, h.to_ts - h.from_ts);
      const x = (p) => (((p.ts - h.from_ts) / span) * 600).toFixed(1);
      const y = (v) => (118 - (v / top) * 110).toFixed(1);
      chart.append(polyline(points.map((p) => x(p) + ',' + y(p.down_kbps)), '#1f6f8b'));
      chart.append(polyline(points.map((p) => x(p) + ',' + y(p.up_kbps)), '#c77d1a'));
    }
    setText('history-summary', formatBytes(h.total_rx_bytes) + ' down, ' +
        formatBytes(h.total_tx_bytes) + ' up, ' + h.resolution + ' steps');
  }

  // --- business review ---
  function fillTable(id, rows) {
    const body = byId(id).tBodies[0];
    body.replaceChildren();
    for (const cells of rows) {
      const tr = document.createElement('tr');
      for (const value of cells) {
        const td = document.createElement('td');
        td.textContent = String(value);
        tr.append(td);
      }
      body.append(tr);
    }
  }
  async function pollStats() {
    const range = byId('stats-range').elements.range.value;
    const st = await getJson('/api/stats?range=' + encodeURIComponent(range));
    setText('stats-total-pesos', st.total_pesos);
    setText('stats-total-count', st.total_count);
    setText('stats-avg-pesos', st.avg_pesos);
    setText('stats-minutes-sold', st.minutes_sold);
    setText('stats-minutes-used', st.minutes_used);
    setText('stats-unique', st.unique_customers);
    setText('stats-repeat', st.repeat_customers);
    const when = (ts) => {
      const d = new Date(ts * 1000);
      return st.by_day ? d.toLocaleDateString() : d.toLocaleString();
    };
    fillTable('stats-revenue', st.revenue.map((b) => [when(b.ts), b.count, '\u20b1' + b.pesos]));
    const busiest = st.hours.filter((h) => h.count > 0).sort((a, b) => b.pesos - a.pesos);
    fillTable('stats-hours', busiest.map((h) => [String(h.hour).padStart(2, '0') + ':00',
      h.count, '\u20b1' + h.pesos]));
    fillTable('stats-mix', st.mix.map((m) => ['\u20b1' + m.pesos, m.count]));
  }

  // --- schedule ---
  // Each poll keeps one request at a time; a failed one waits for its next turn.
  function every(ms, poll, pausedWhenHidden) {
    let running = false;
    const run = async () => {
      if (running || (pausedWhenHidden && document.visibilityState !== 'visible')) return;
      running = true;
      try {
        await poll();
      } catch (e) {
        // The figures stay as they were until the next poll.
      } finally {
        running = false;
      }
    };
    run();
    setInterval(run, ms);
    if (pausedWhenHidden) {
      document.addEventListener('visibilitychange', () => {
        if (document.visibilityState === 'visible') run();
      });
    }
    return run;
  }

  every(5000, pollStatus, false);
  every(2000, pollWan, false);
  const history = every(60000, pollHistory, true);
  const stats = every(60000, pollStats, true);
  byId('history-range').addEventListener('change', history);
  byId('stats-range').addEventListener('change', stats);
})();
