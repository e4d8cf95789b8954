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
  const boxZone = () => (byId('clock-tz') ? byId('clock-tz').textContent.trim() : '');
  function showClock() {
    if (clockUnix === null) return;
    setText('clock-time', window.taluvexTime(clockUnix, boxZone()));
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
    cores.forEach((pct, i) => {
      const core = document.createElement('span');
      core.className = 'core';
      const name = document.createElement('span');
      name.className = 'figure-name';
      name.textContent = 'Core ' + (i + 1);
      core.append(name, ' ' + pct + '%');
      holder.append(core);
    });
  }
  async function pollStatus() {
    const status = await getJson('/api/network-status');
    const s = status.system;
    // null: the authorized set could not be read, which is no count of 0.
    setText('connected-clients',
        status.connected_clients === null ? 'unknown' : status.connected_clients);
    // null: the kernel could not be asked, which is no missing ruleset.
    byId('firewall-missing').hidden = status.firewall_loaded !== false;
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
  // The plot is scaled to its points: time runs from the first to the last along the bottom,
  // the rate from 0 to a round figure at or above the highest up the left side.
  const SVG = 'http://www.w3.org/2000/svg';
  const PLOT = {left: 84, right: 590, top: 22, bottom: 150};
  const SERIES = [['down_kbps', 'download', '#1f6f8b'], ['up_kbps', 'upload', '#c77d1a']];
  function svg(name, attrs, content) {
    const el = document.createElementNS(SVG, name);
    for (const [key, value] of Object.entries(attrs)) el.setAttribute(key, value);
    if (content !== undefined) el.textContent = content;
    return el;
  }
  function label(x, y, anchor, className, content) {
    return svg('text', {x, y, 'text-anchor': anchor, class: className, 'font-size': '11',
      fill: '#5b6670'}, content);
  }
  // 1, 2 or 5 times a power of ten, at or above n (n >= 1).
  function roundUp(n) {
    const power = 10 ** Math.floor(Math.log10(n));
    return [1, 2, 5, 10].find((step) => step * power >= n) * power;
  }
  function formatRate(kbps) {
    return kbps >= 1000 ? kbps / 1000 + ' Mbit/s' : kbps + ' kbit/s';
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
  function drawHistory(chart, points, spanSecs) {
    chart.replaceChildren();
    if (points.length === 0) {
      chart.append(label((PLOT.left + PLOT.right) / 2, 90, 'middle', 'empty',
          'No traffic recorded in this range yet'));
      return;
    }
    const top = roundUp(Math.max(1, ...points.map((p) => Math.max(p.down_kbps, p.up_kbps))));
    const first = points[0].ts;
    const last = points[points.length - 1].ts;
    const width = PLOT.right - PLOT.left;
    const x = (ts) => (last === first ? PLOT.left + width / 2
      : PLOT.left + ((ts - first) / (last - first)) * width).toFixed(1);
    const y = (kbps) => (PLOT.bottom - (kbps / top) * (PLOT.bottom - PLOT.top)).toFixed(1);

    for (const kbps of [0, top / 2, top]) {
      chart.append(svg('line', {x1: PLOT.left, x2: PLOT.right, y1: y(kbps), y2: y(kbps),
        stroke: kbps === 0 ? '#5b6670' : '#d6dce1'}));
      chart.append(label(PLOT.left - 6, Number(y(kbps)) + 4, 'end', 'axis-rate', formatRate(kbps)));
    }
    const options = spanSecs > 86400
      ? {month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit'}
      : {hour: '2-digit', minute: '2-digit'};
    const when = (ts) => new Date(ts * 1000).toLocaleString([], options);
    // Points within the same minute read alike: one time in the middle then, and the middle
    // one only where it differs from both ends.
    const mid = Math.round((first + last) / 2);
    let ticks = [[first, 'start'], [mid, 'middle'], [last, 'end']];
    if (when(first) === when(last)) {
      ticks = [[mid, 'middle']];
    } else if (when(mid) === when(first) || when(mid) === when(last)) {
      ticks = [[first, 'start'], [last, 'end']];
    }
    for (const [ts, anchor] of ticks) {
      chart.append(label(x(ts), PLOT.bottom + 18, anchor, 'axis-time', when(ts)));
    }

    SERIES.forEach(([key, name, colour], i) => {
      const coords = points.map((p) => [x(p.ts), y(p[key])]);
      if (coords.length === 1) {
        chart.append(svg('circle', {cx: coords[0][0], cy: coords[0][1], r: 3, fill: colour}));
      } else {
        chart.append(svg('polyline', {points: coords.map((c) => c.join(',')).join(' '),
          fill: 'none', stroke: colour, 'stroke-width': '1.5'}));
      }
      chart.append(svg('text', {x: PLOT.left + i * 90, y: 12, 'font-size': '11', fill: colour},
          '\u25a0 ' + name));
    });
  }
  async function pollHistory() {
    const range = byId('history-range').elements.range.value;
    const h = await getJson('/api/history?range=' + encodeURIComponent(range));
    drawHistory(byId('history-chart'), h.points, h.span_secs);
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
    setText('stats-sold-count', st.sold_count);
    setText('stats-avg-pesos', st.avg_pesos);
    setText('stats-minutes-sold', st.minutes_sold);
    setText('stats-minutes-used', st.minutes_used);
    setText('stats-unique', st.unique_customers);
    setText('stats-repeat', st.repeat_customers);
    const when = (ts) => {
      const at = window.taluvexTime(ts, boxZone());
      return st.by_day ? at.slice(0, 10) : at.slice(0, 16);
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
