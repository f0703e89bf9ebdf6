// Brindlow Atrium: the operators' console. Plain script, no dependencies.
// Every value from the server reaches the page through textContent or
// created elements, never as markup, so a stored ID cannot run as script.
'use strict';

(() => {
  const KEY_STORAGE = 'brindlow.admin.apiKey';
  const MONITOR_PERIOD_MS = 3000;
  const MONITOR_WINDOW = 60;
  const MESSAGE_MS = 3200;
  const MAP_INSET = 24;
  const HOVER_PX = 12;
  const CHART_MARGIN = 18;
  const PAGES = {
    overview: 'Visão geral',
    monitor: 'Monitor',
    explorer: 'Vector Explorer',
    cluster: 'Cluster',
    settings: 'Configurações',
  };

  const state = {
    key: null,
    overview: null,
    smallMap: null,
    map: null,
    cluster: null,
    fields: [],
    changes: new Map(),
    samples: [],
    timer: null,
    page: 'overview',
    hovered: -1,
  };

  const $ = (id) => document.getElementById(id);

  // ---- formatting (pt-BR) ----
  const countFormat = new Intl.NumberFormat('pt-BR');
  const fixed = (digits) => new Intl.NumberFormat('pt-BR', { minimumFractionDigits: digits, maximumFractionDigits: digits });
  const fixed0 = fixed(0);
  const fixed1 = fixed(1);
  const fixed2 = fixed(2);

  function formatCount(n) {
    return Number.isFinite(Number(n)) ? countFormat.format(Number(n)) : '—';
  }

  function formatBytes(value) {
    let v = Number(value);
    if (value === null || value === undefined || !Number.isFinite(v)) return '—';
    const units = ['B', 'KB', 'MB', 'GB'];
    let unit = 0;
    while (unit < 3 && Math.abs(v) >= 1024) {
      v /= 1024;
      unit++;
    }
    return (unit >= 2 ? fixed1 : fixed0).format(v) + ' ' + units[unit];
  }

  function formatDuration(seconds) {
    const s = Math.max(0, Math.floor(Number(seconds) || 0));
    if (s < 60) return s + 's';
    if (s < 3600) return Math.floor(s / 60) + 'm';
    if (s < 86400) return Math.floor(s / 3600) + 'h ' + Math.floor((s % 3600) / 60) + 'm';
    return Math.floor(s / 86400) + 'd ' + Math.floor((s % 86400) / 3600) + 'h';
  }

  function formatPercent(part, whole) {
    return fixed1.format((part / whole) * 100) + '%';
  }

  function clockTime(ms, withSeconds) {
    const opts = { hour: '2-digit', minute: '2-digit' };
    if (withSeconds) opts.second = '2-digit';
    return new Date(ms).toLocaleTimeString('pt-BR', opts);
  }

  // ---- elements ----
  function el(tag, props, children) {
    const node = document.createElement(tag);
    if (props) {
      for (const [name, value] of Object.entries(props)) {
        if (name === 'text') node.textContent = value;
        else if (name === 'className') node.className = value;
        else node.setAttribute(name, value);
      }
    }
    for (const child of children || []) node.append(child);
    return node;
  }

  function svg(tag, attrs) {
    const node = document.createElementNS('http://www.w3.org/2000/svg', tag);
    for (const [name, value] of Object.entries(attrs || {})) node.setAttribute(name, String(value));
    return node;
  }

  function setText(id, text) {
    $(id).textContent = text;
  }

  function facts(id, rows) {
    const list = $(id);
    list.replaceChildren();
    for (const [label, value] of rows) {
      list.append(el('div', { className: 'fact' }, [el('dt', { text: label }), el('dd', { text: value })]));
    }
  }

  function showMessage(text, isError) {
    const box = el('div', { className: 'message ' + (isError ? 'error' : 'ok'), role: isError ? 'alert' : 'status', text });
    $('messages').append(box);
    setTimeout(() => box.remove(), MESSAGE_MS);
  }

  // ---- API ----
  async function api(method, path, body) {
    const headers = { 'X-API-Key': state.key || '' };
    const init = { method, headers };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const res = await fetch(path, init);
    if (!res.ok) {
      let message = '';
      try {
        const payload = await res.json();
        if (payload && payload.error && typeof payload.error.message === 'string') message = payload.error.message;
      } catch (_) {
        // Not JSON: the status stands in.
      }
      throw new Error(message || 'HTTP ' + res.status);
    }
    if (res.status === 204) return null;
    return res.json();
  }

  const errorText = (err) => (err && err.message) || String(err);

  // ---- start, login, logout ----
  async function connect(key, store) {
    state.key = key;
    const overview = await api('GET', '/v1/admin/overview');
    if (store) sessionStorage.setItem(KEY_STORAGE, key);
    $('login').hidden = true;
    $('app').hidden = false;
    applyOverview(overview);
    state.timer = setInterval(monitorTick, MONITOR_PERIOD_MS);
    await Promise.all([loadSmallMap(), loadCluster(), loadConfig()]);
  }

  function forgetKey() {
    state.key = null;
    sessionStorage.removeItem(KEY_STORAGE);
  }

  function showLogin(text) {
    $('app').hidden = true;
    $('login').hidden = false;
    setText('login-error', text);
  }

  async function onLogin(event) {
    event.preventDefault();
    const button = $('connect');
    button.disabled = true;
    setText('login-error', '');
    try {
      await connect($('api-key').value, true);
    } catch (err) {
      forgetKey();
      showLogin(errorText(err));
    } finally {
      button.disabled = false;
    }
  }

  async function start() {
    const stored = sessionStorage.getItem(KEY_STORAGE);
    if (!stored) return;
    try {
      await connect(stored, false);
    } catch (err) {
      forgetKey();
      showLogin('Sessão expirada: ' + errorText(err));
    }
  }

  function logout() {
    forgetKey();
    location.reload();
  }

  // ---- overview and monitor ----
  function applyOverview(overview) {
    state.overview = overview;
    recordSample(overview);
    renderOverview();
    renderMonitor();
    if (overview.cluster) setNodeName(overview.cluster);
    setText('updated-at', clockTime(Date.now(), false));
  }

  function setNodeName(cluster) {
    setText('node-name', cluster.name || cluster.provider || 'nó local');
  }

  function recordSample(overview) {
    const stats = overview.stats || {};
    const memory = overview.memory || {};
    const now = Date.now();
    const searches = Number(stats.search_requests_total) || 0;
    const prev = state.samples[state.samples.length - 1];
    let sps = 0;
    if (prev && now > prev.time) sps = Math.max(0, (searches - prev.searches) / ((now - prev.time) / 1000));
    state.samples.push({
      time: now,
      sps,
      searches,
      heap: Number(memory.heap_bytes) || 0,
      reserved: Number(memory.sys_bytes) || 0,
      pending: Number(stats.replication_pending) || 0,
      committed: Number(stats.replication_committed) || 0,
      applied: Number(stats.replication_applied) || 0,
      overview,
    });
    if (state.samples.length > MONITOR_WINDOW) state.samples.splice(0, state.samples.length - MONITOR_WINDOW);
  }

  async function monitorTick() {
    try {
      applyOverview(await api('GET', '/v1/admin/overview'));
    } catch (err) {
      setText('live-time', 'coleta interrompida');
      showMessage('coleta interrompida', true);
    }
  }

  function renderOverview() {
    const o = state.overview;
    if (!o) return;
    const stats = o.stats || {};
    const memory = o.memory || {};
    const cluster = o.cluster || {};
    setText('ov-vectors', formatCount(o.vector_count));
    setText('ov-vectors-sub', formatCount(stats.ann_segments || 0) + ' segmentos · ' + (stats.ann_profile || 'exact'));
    setText('ov-memory', formatBytes(memory.sys_bytes));
    setText('ov-memory-sub', 'heap ' + formatBytes(memory.heap_bytes));
    setText('ov-nodes', formatCount(cluster.ready_nodes) + '/' + formatCount(cluster.desired_nodes));
    setText('ov-nodes-sub', cluster.phase || cluster.provider || '');
    setText('ov-uptime', formatDuration(o.uptime_seconds));
    setText('ov-uptime-sub', formatCount(o.goroutines) + ' tarefas concorrentes');
    facts('ov-health', [
      ['Perfil ANN', stats.ann_profile || 'exact'],
      ['Nós no índice', formatCount(stats.ann_nodes || 0)],
      ['Segmentos', formatCount(stats.ann_segments || 0)],
      ['Ef search', formatCount(stats.ann_ef_search || 0)],
      ['Cache', formatBytes(stats.cache_bytes || 0) + ' · ' + formatCount(stats.cache_items || 0) + ' itens'],
      ['Disco', formatBytes(stats.disk_file_bytes || 0)],
    ]);
  }

  function renderMonitor() {
    const last = state.samples[state.samples.length - 1];
    if (!last) return;
    const stats = last.overview.stats || {};
    const memory = last.overview.memory || {};
    setText('live-time', clockTime(last.time, true));
    setText('mon-sps', fixed2.format(last.sps));

    const hits = Number(stats.cache_hits_total) || 0;
    const reads = hits + (Number(stats.cache_misses_total) || 0);
    setText('mon-cache', reads > 0 ? formatPercent(hits, reads) : '—');
    setText('mon-cache-sub', reads > 0 ? formatCount(reads) + ' leituras' : 'sem leituras');

    const annSearches = Number(stats.ann_searches_total) || 0;
    const fallbacks = Number(stats.ann_search_fallbacks_total) || 0;
    setText('mon-fallback', annSearches > 0 ? formatPercent(fallbacks, annSearches) : '—');
    setText('mon-fallback-sub', annSearches > 0 ? formatCount(annSearches) + ' buscas ANN' : 'sem buscas ANN');
    setText('mon-lag', formatCount(last.pending));

    const failures = Number(stats.replication_failures_total) || 0;
    const healthy = failures === 0 && last.pending < 100;
    const mark = $('mon-health');
    mark.textContent = healthy ? 'Saudável' : 'Atenção';
    mark.className = 'badge ' + (healthy ? 'ok' : 'warn');
    facts('mon-resources', [
      ['Vetores', formatCount(last.overview.vector_count)],
      ['Tarefas concorrentes', formatCount(last.overview.goroutines)],
      ['Memória reservada', formatBytes(memory.sys_bytes)],
      ['Heap em uso', formatBytes(memory.heap_bytes)],
      ['Armazenamento', formatBytes(stats.disk_file_bytes || 0)],
      ['Falhas de replicação', formatCount(failures)],
    ]);

    const mib = (b) => b / (1024 * 1024);
    drawChart($('chart-searches'), [state.samples.map((s) => s.sps)]);
    drawChart($('chart-memory'), [state.samples.map((s) => mib(s.reserved)), state.samples.map((s) => mib(s.heap))]);
    drawChart($('chart-replication'), [state.samples.map((s) => s.committed), state.samples.map((s) => s.applied)]);
  }

  // A line chart of one or more series over the sample window.
  function drawChart(node, series) {
    const [, , width, height] = node.getAttribute('viewBox').split(' ').map(Number);
    const m = CHART_MARGIN;
    const values = series.flat();
    const lo = Math.min(0, ...values);
    const hi = Math.max(1, ...values);
    const x = (i) => m + (i / (MONITOR_WINDOW - 1)) * (width - 2 * m);
    const y = (v) => height - m - ((v - lo) / (hi - lo)) * (height - 2 * m);
    const parts = [];
    for (let g = 0; g < 4; g++) {
      const gy = m + (g / 3) * (height - 2 * m);
      parts.push(svg('line', { x1: m, x2: width - m, y1: gy, y2: gy, class: 'grid' }));
    }
    series.forEach((points, s) => {
      if (points.length === 0) return;
      const coords = points.map((v, i) => x(i).toFixed(2) + ',' + y(v).toFixed(2)).join(' ');
      parts.push(svg('polyline', { points: coords, class: 'series s' + (s + 1) }));
      const n = points.length - 1;
      parts.push(svg('circle', { cx: x(n), cy: y(points[n]), r: 3, class: 'newest s' + (s + 1) }));
    });
    node.replaceChildren(...parts);
    node.dataset.points = String(series[0].length);
  }

  // ---- maps ----
  async function loadSmallMap() {
    try {
      state.smallMap = await api('GET', '/v1/admin/vectors/map?limit=100');
      drawMap($('overview-map'), state.smallMap, 2.4);
    } catch (err) {
      showMessage(errorText(err), true);
    }
  }

  async function loadExplorerMap() {
    const limit = $('sample-size').value;
    try {
      state.map = await api('GET', '/v1/admin/vectors/map?limit=' + encodeURIComponent(limit));
      state.hovered = -1;
      setText('explorer-summary', formatCount(state.map.sampled) + ' vetores · ' + formatCount(state.map.dimension) + ' dimensões');
      setText('explorer-hover', 'Passe o cursor sobre um ponto para inspecionar o ID.');
      drawMap($('explorer-map'), state.map, 4.2);
    } catch (err) {
      showMessage(errorText(err), true);
    }
  }

  // Points 24 px in from the edges, y growing upward; edges first.
  function mapPosition(point, width, height) {
    return [MAP_INSET + point.x * (width - 2 * MAP_INSET), MAP_INSET + (1 - point.y) * (height - 2 * MAP_INSET)];
  }

  function drawMap(canvas, map, radius) {
    const width = canvas.clientWidth;
    const height = canvas.clientHeight;
    const points = (map && map.points) || [];
    canvas.dataset.points = String(points.length);
    if (width === 0 || height === 0) return;  // hidden: drawn when shown
    const ratio = window.devicePixelRatio || 1;
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    const ctx = canvas.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, width, height);
    const pos = points.map((p) => mapPosition(p, width, height));
    ctx.lineWidth = 0.7;
    ctx.strokeStyle = 'rgba(94, 234, 212, 0.35)';
    for (const e of (map && map.edges) || []) {
      const a = pos[e.source];
      const b = pos[e.target];
      if (!a || !b) continue;
      ctx.beginPath();
      ctx.moveTo(a[0], a[1]);
      ctx.lineTo(b[0], b[1]);
      ctx.stroke();
    }
    pos.forEach(([px, py], i) => {
      ctx.beginPath();
      ctx.arc(px, py, radius, 0, Math.PI * 2);
      ctx.fillStyle = i % 7 === 0 ? '#e0f2fe' : '#38bdf8';
      ctx.fill();
      if (canvas.id === 'explorer-map' && i === state.hovered) {
        ctx.lineWidth = 1.5;
        ctx.strokeStyle = '#facc15';
        ctx.stroke();
      }
    });
  }

  // The nearest point within 12 px of the pointer, or -1.
  function pointAt(canvas, map, event) {
    if (!map || !map.points) return -1;
    const rect = canvas.getBoundingClientRect();
    const mx = event.clientX - rect.left;
    const my = event.clientY - rect.top;
    let best = -1;
    let bestDist = Infinity;
    map.points.forEach((p, i) => {
      const [px, py] = mapPosition(p, rect.width, rect.height);
      const d = (px - mx) ** 2 + (py - my) ** 2;
      if (d <= HOVER_PX * HOVER_PX && d < bestDist) {
        best = i;
        bestDist = d;
      }
    });
    return best;
  }

  function onMapHover(event) {
    const canvas = $('explorer-map');
    const index = pointAt(canvas, state.map, event);
    if (index === state.hovered) return;
    state.hovered = index;
    if (index < 0) {
      setText('explorer-hover', 'Passe o cursor sobre um ponto para inspecionar o ID.');
    } else {
      const p = state.map.points[index];
      setText('explorer-hover', 'vector: ' + p.id + ' · ' + (p.values || []).length + ' dimensões · clique para abrir a matriz');
    }
    canvas.style.cursor = index < 0 ? 'default' : 'pointer';
    drawMap(canvas, state.map, 4.2);
  }

  function onMapClick(event) {
    const index = pointAt($('explorer-map'), state.map, event);
    if (index >= 0) openMatrix(state.map.points[index]);
  }

  function openMatrix(point) {
    const values = point.values || [];
    setText('matrix-title', point.id);
    setText('matrix-shape', '1 × ' + values.length + ' · valores float64 da representação original');
    $('matrix-cells').replaceChildren(
      ...values.map((v, i) =>
        el('div', { className: 'cell' }, [
          el('span', { className: 'cell-index', text: '[0, ' + i + ']' }),
          el('span', { className: 'cell-value', text: Number(v).toPrecision(7) }),
        ]),
      ),
    );
    $('matrix-dialog').showModal();
  }

  // ---- cluster ----
  async function loadCluster() {
    try {
      renderCluster(await api('GET', '/v1/admin/cluster'));
    } catch (err) {
      showMessage(errorText(err), true);
    }
  }

  function renderCluster(cluster) {
    state.cluster = cluster;
    setNodeName(cluster);
    const desired = Number(cluster.desired_nodes) || 0;
    const ready = Number(cluster.ready_nodes) || 0;
    setText('cluster-provider', cluster.provider || '');
    setText('cluster-desired', formatCount(desired));
    const base = cluster.name || 'brindlow';
    const cards = [];
    for (let i = 0; i < desired; i++) {
      const isReady = i < ready;
      cards.push(
        el('div', { className: 'node-card' }, [
          el('strong', { text: base + '-' + i }),
          el('span', { className: 'badge ' + (isReady ? 'ok' : 'warn'), text: isReady ? 'ready' : 'provisionando' }),
        ]),
      );
    }
    $('cluster-nodes').replaceChildren(...cards);
    $('scale-up').disabled = !cluster.can_scale;
    $('scale-down').disabled = !(cluster.can_scale && desired > 1);
    setText(
      'cluster-hint',
      cluster.unavailable_reason || 'Prontos: ' + formatCount(ready) + ' de ' + formatCount(desired),
    );
  }

  async function scale(delta) {
    const question = delta > 0 ? 'Adicionar um nó ao cluster?' : 'Remover um nó do cluster?';
    if (!window.confirm(question)) return;
    try {
      const status = await api('POST', '/v1/admin/cluster/scale', { delta });
      showMessage('Escala desejada atualizada para ' + formatCount(status.desired_nodes), false);
      await loadCluster();
    } catch (err) {
      showMessage(errorText(err), true);
    }
  }

  // ---- settings ----
  async function loadConfig() {
    try {
      const answer = await api('GET', '/v1/admin/config');
      renderConfig(answer.fields || []);
    } catch (err) {
      $('config-groups').replaceChildren(el('p', { className: 'config-error', role: 'alert', text: errorText(err) }));
    }
  }

  function fieldText(value) {
    if (value !== null && typeof value === 'object') return JSON.stringify(value);
    return String(value);
  }

  // The edited text as the type of the field's current value.
  function typedValue(current, text) {
    if (typeof current === 'boolean') return text === 'true';
    if (typeof current === 'number') return Number(text);
    return text;
  }

  function renderConfig(fields) {
    state.fields = fields;
    state.changes.clear();
    $('save-config').disabled = true;
    const groups = new Map();
    for (const field of fields) {
      if (!groups.has(field.category)) groups.set(field.category, []);
      groups.get(field.category).push(field);
    }
    const sections = [];
    for (const [category, members] of groups) {
      const rows = members.map((field) => {
        const input = el('input', { type: 'text', 'data-path': field.path, 'aria-label': field.path });
        input.value = fieldText(field.value);
        input.addEventListener('input', () => {
          state.changes.set(field.path, typedValue(field.value, input.value));
          $('save-config').disabled = false;
        });
        return el('div', { className: 'config-row' }, [
          el('code', { text: field.path }),
          input,
          el('span', {
            className: 'badge ' + (field.restart_required ? 'warn' : 'ok'),
            text: field.restart_required ? 'requer reinício' : 'aplicação imediata',
          }),
        ]);
      });
      sections.push(el('section', { className: 'config-group' }, [el('h4', { text: category }), ...rows]));
    }
    $('config-groups').replaceChildren(...sections);
  }

  async function saveConfig() {
    const button = $('save-config');
    button.disabled = true;
    try {
      const answer = await api('PATCH', '/v1/admin/config', { changes: Object.fromEntries(state.changes) });
      renderConfig(answer.fields || []);
      showMessage('Configuração salva. Reinício controlado necessário.', false);
    } catch (err) {
      button.disabled = state.changes.size === 0;
      showMessage(errorText(err), true);
    }
  }

  // ---- navigation and refresh ----
  function showPage(page) {
    if (!PAGES[page]) return;
    state.page = page;
    for (const name of Object.keys(PAGES)) $('page-' + name).hidden = name !== page;
    for (const item of document.querySelectorAll('.nav-item')) item.classList.toggle('active', item.dataset.page === page);
    setText('page-title', PAGES[page]);
    if (page === 'explorer') loadExplorerMap();
    if (page === 'overview') drawMap($('overview-map'), state.smallMap, 2.4);
    if (page === 'monitor') renderMonitor();
  }

  async function refresh() {
    try {
      const [overview, cluster] = await Promise.all([api('GET', '/v1/admin/overview'), api('GET', '/v1/admin/cluster')]);
      applyOverview(overview);
      renderCluster(cluster);
      showMessage('Dados atualizados', false);
    } catch (err) {
      showMessage(errorText(err), true);
    }
  }

  function init() {
    $('login-form').addEventListener('submit', onLogin);
    $('logout').addEventListener('click', logout);
    $('refresh').addEventListener('click', refresh);
    for (const item of document.querySelectorAll('.nav-item')) item.addEventListener('click', () => showPage(item.dataset.page));
    $('explore-link').addEventListener('click', (event) => {
      event.preventDefault();
      showPage('explorer');
    });
    $('sample-size').addEventListener('change', loadExplorerMap);
    const map = $('explorer-map');
    map.addEventListener('mousemove', onMapHover);
    map.addEventListener('click', onMapClick);
    const dialog = $('matrix-dialog');
    $('matrix-close').addEventListener('click', () => dialog.close());
    // A click on the dialog element itself lands beside its content.
    dialog.addEventListener('click', (event) => {
      if (event.target === dialog) dialog.close();
    });
    $('scale-up').addEventListener('click', () => scale(1));
    $('scale-down').addEventListener('click', () => scale(-1));
    $('save-config').addEventListener('click', saveConfig);
    window.addEventListener('resize', () => {
      if (state.page === 'overview') drawMap($('overview-map'), state.smallMap, 2.4);
      if (state.page === 'explorer') drawMap($('explorer-map'), state.map, 4.2);
    });
    start();
  }

  init();
})();
