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
  // The console's own text, in Brazilian Portuguese. "{name}" marks a value;
  // an entry with one/other forms agrees with the count {n}. Product names and
  // the terms kept as they are ("Monitor", "Uptime", "heap", ...) are written
  // where they are used.
  const TEXT = Object.freeze({
    'login.note': 'Conecte-se ao nó usando uma chave administrativa. A chave permanece somente nesta aba.',
    'login.connect': 'Conectar ao cluster',
    'login.expired': 'Sessão expirada: {error}',
    'login.keyRefused': 'O servidor recusou a chave desta sessão: ela pode ter sido trocada. Informe a chave atual.',
    'nav.label': 'Páginas',
    'page.overview': 'Visão geral',
    'page.settings': 'Configurações',
    'status.connected': 'Conectado',
    'status.disconnected': 'Desconectado',
    'status.keyRefused': 'Chave recusada',
    'status.failing': 'Com erro',
    'status.localNode': 'nó local',
    'top.now': 'agora',
    'top.refresh': 'Atualizar',
    'top.logout': 'Sair',
    'top.refreshed': 'Dados atualizados',
    'banner.unreachable': 'Servidor inacessível desde {since}. Os números abaixo são da última resposta, às {last}, e estão desatualizados.',
    'banner.failing': 'O servidor responde com erro desde {since}: {error}. Os números abaixo são da última resposta, às {last}, e estão desatualizados.',
    'banner.key': 'O servidor recusou a chave de API às {since}: ela pode ter sido trocada. A coleta parou; os números abaixo são da última resposta, às {last}.',
    'banner.relogin': 'Entrar com a chave atual',
    'mark.stale': 'Sem dados atuais',
    'ov.vectors': 'Vetores ativos',
    'ov.segments': { one: '{n} segmento · {profile}', other: '{n} segmentos · {profile}' },
    'ov.exactSub': 'busca exata: sem índice ANN em uso',
    'ov.memory': 'Memória residente (RSS)',
    'ov.heap': 'heap do alocador: {used} em uso, {mapped} mapeados',
    'ov.nodes': 'Nós prontos',
    'ov.tasks': { one: '{n} tarefa concorrente', other: '{n} tarefas concorrentes' },
    'ov.sample': 'Amostra do índice',
    'ov.sampleStored': 'Amostra dos vetores',
    'ov.explore': 'Explorar →',
    'ov.health': 'Índice e armazenamento',
    'ov.healthExact': 'Busca e armazenamento',
    'ov.operational': 'Operacional',
    'ov.mode': 'Modo de busca',
    'ov.modeExact': 'exata',
    'ov.modeAnn': 'aproximada (ANN)',
    'ov.annUnused': 'Índice ANN',
    'ov.annUnusedValue': 'não usado (search.mode: exact)',
    'ov.profile': 'Perfil ANN',
    'ov.indexNodes': 'Nós no índice',
    'ov.segmentCount': 'Segmentos',
    'ov.disk': 'Dados em disco',
    'disk.memory': '{bytes} · snapshot e log',
    'disk.file': '{bytes} · arquivo de vetores',
    'disk.segment': '{bytes} · segmentos, log e índice salvo',
    'ov.cacheValue': { one: '{bytes} · {n} item', other: '{bytes} · {n} itens' },
    'mon.title': 'Indicadores operacionais',
    'mon.note': 'Janela móvel local com atualização a cada 3 segundos.',
    'mon.live': 'Ao vivo',
    'mon.stopped': 'coleta interrompida',
    'mon.lastSample': 'última amostra às {time}',
    'mon.sps': 'Buscas por segundo',
    'mon.spsNote': 'média desde a coleta anterior',
    'mon.spsShards': 'Buscas em shards por segundo',
    'mon.spsShardsNote': 'soma dos {n} shards: cada busca conta uma vez em cada shard',
    'mon.cache': 'Acerto do cache',
    'mon.reads': { one: '{n} leitura', other: '{n} leituras' },
    'mon.noReads': 'sem leituras',
    'mon.fallback': 'Recurso à busca exata',
    'mon.annSearches': { one: '{n} busca ANN', other: '{n} buscas ANN' },
    'mon.noAnnSearches': 'sem buscas ANN',
    'mon.exactMode': 'busca exata: não se aplica',
    'mon.lag': 'Atraso de replicação',
    'mon.lagNote': 'operações pendentes',
    'mon.resources': 'Recursos atuais',
    'mon.healthy': 'Saudável',
    'mon.attention': 'Atenção',
    'mon.vectors': 'Vetores',
    'mon.tasks': 'Tarefas concorrentes',
    'mon.reserved': 'Memória residente (RSS)',
    'mon.heap': 'Heap em uso (alocador)',
    'mon.heapMapped': 'Heap mapeado (alocador)',
    'mon.storage': 'Dados em disco',
    'mon.failures': 'Falhas de replicação',
    'chart.memory': 'Memória (MB)',
    'chart.reserved': 'residente',
    'chart.heap': 'heap em uso',
    'chart.replication': 'Replicação',
    'chart.committed': 'confirmado',
    'chart.applied': 'aplicado',
    'chart.empty': '{title}: sem amostras',
    'chart.summary': { one: '{title}: {n} amostra, escala de {lo} a {hi}; mais recente: {last}', other: '{title}: {n} amostras, escala de {lo} a {hi}; mais recente: {last}' },
    'chart.seriesValue': '{name} {value}',
    'map.empty': 'Mapa de similaridade sem vetores',
    'map.summary': { one: 'Mapa de similaridade: {n} vetor, {edges}', other: 'Mapa de similaridade: {n} vetores, {edges}' },
    'map.edges': { one: '{n} ligação ao vizinho mais próximo', other: '{n} ligações ao vizinho mais próximo' },
    'map.noVectors': 'Nenhum vetor ainda. Os vetores adicionados pela API (POST /v1/vectors) aparecem aqui.',
    'map.unreachable': 'Servidor inacessível: o mapa aparece quando ele voltar a responder.',
    'map.failed': 'O mapa não pôde ser carregado: {error}',
    'ex.sample': 'Amostra',
    'ex.points': 'Vetores amostrados',
    'ex.summary': { one: '{n} vetor · {dimension}', other: '{n} vetores · {dimension}' },
    'ex.dimensions': { one: '{n} dimensão', other: '{n} dimensões' },
    'ex.prompt': 'Passe o cursor sobre um ponto para inspecionar o ID.',
    'ex.promptTouch': 'Toque em um ponto, ou em um ID da lista, para abrir a matriz de valores.',
    'ex.pointed': { one: 'vector: {id} · {n} dimensão · clique para abrir a matriz', other: 'vector: {id} · {n} dimensões · clique para abrir a matriz' },
    'ex.pointedTouch': { one: 'vector: {id} · {n} dimensão · toque para abrir a matriz', other: 'vector: {id} · {n} dimensões · toque para abrir a matriz' },
    'matrix.shape': '1 × {n} · valores float64 da representação original',
    'matrix.close': 'Fechar',
    'cl.desired': 'Nós desejados:',
    'cl.provisioning': 'provisionando',
    'cl.add': '+ Adicionar um nó',
    'cl.remove': '− Remover um nó',
    'cl.ready': 'Prontos: {ready} de {desired}',
    'cl.standalone': 'nó único',
    'cl.noControl': 'Este servidor roda como um nó único, sem controle de cluster: não é possível adicionar nem remover nós por aqui.',
    'cl.cannotScale': 'O cluster não aceita mudanças de escala agora',
    'cl.askAdd': 'Adicionar um nó ao cluster?',
    'cl.askRemove': 'Remover um nó do cluster?',
    'cl.scaled': 'Escala desejada atualizada para {n}',
    'cfg.title': 'Parâmetros do banco',
    'cfg.note': 'Alterações são validadas e aplicadas no próximo reinício controlado.',
    'cfg.save': 'Salvar alterações',
    'cfg.none': 'Este servidor não permite alterar as configurações por aqui: ele as lê só na partida, do arquivo de configuração e das variáveis VECTOR_DB_*, e uma mudança vale a partir do próximo reinício.',
    'cfg.restart': 'requer reinício',
    'cfg.immediate': 'aplicação imediata',
    'cfg.saved': 'Configuração salva. Reinício controlado necessário.',
    'err.detail': '{sentence} ({detail})',
    'err.unreachable': 'Servidor inacessível',
    'err.auth': 'Falha de autenticação',
    'err.securityRequired': 'A administração exige autenticação ativa no servidor: defina security.auth.enabled: true e uma chave em security.auth.api_key (VECTOR_DB_SECURITY_AUTH_ENABLED, VECTOR_DB_SECURITY_API_KEY)',
    'err.notConfigured': 'Recurso não configurado no servidor',
    'err.configRejected': 'Configuração recusada',
    'err.cluster': 'Falha ao consultar o cluster',
    'err.scale': 'Falha ao escalar o cluster',
    'err.cancelled': 'Operação cancelada',
    'err.badRequest': 'Pedido inválido',
    'err.forbidden': 'Acesso negado',
    'err.notFound': 'Recurso não encontrado',
    'err.timeout': 'Tempo de resposta esgotado',
    'err.tooMany': 'Limite de requisições excedido',
    'err.unavailable': 'Serviço indisponível',
    'err.server': 'Erro no servidor',
    'err.refused': 'Pedido recusado',
  });

  // A catalogue text with its values filled in.
  function t(key, values = {}) {
    let entry = TEXT[key];
    if (entry === undefined) throw new Error('no text ' + key);
    if (typeof entry === 'object') entry = values.n === 1 ? entry.one : entry.other;
    // Counts in the pt-BR digit grouping.
    const shown = (v) => (typeof v === 'number' ? formatCount(v) : String(v));
    return entry.replace(/\{(\w+)\}/g, (_, name) => shown(values[name]));
  }

  const PAGES = {
    overview: t('page.overview'),
    monitor: 'Monitor',
    explorer: 'Vector Explorer',
    cluster: 'Cluster',
    settings: t('page.settings'),
  };

  const state = {
    key: null,
    overview: null,
    // The last refresh's failure, null after a success: 'unreachable',
    // 'failing' (the server answered with an error) or 'key' (refused).
    failure: null,
    failedSince: 0,
    failureText: '',
    lastGood: 0,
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
  const precise = new Intl.NumberFormat('pt-BR', { maximumSignificantDigits: 7, useGrouping: false });
  const preciseScientific = new Intl.NumberFormat('pt-BR', { notation: 'scientific', maximumSignificantDigits: 7 });

  // Up to seven significant digits without trailing zeros ("2", "0,25"),
  // switching to an exponent where toPrecision would, so very large or small
  // values keep a short cell.
  function formatPrecise(value) {
    const v = Number(value);
    if (!Number.isFinite(v)) return String(v);
    const exponent = v === 0 ? 0 : Math.floor(Math.log10(Math.abs(Number(v.toPrecision(7)))));
    return (exponent < -6 || exponent >= 21 ? preciseScientific : precise).format(v);
  }

  function formatCount(n) {
    return Number.isFinite(Number(n)) ? countFormat.format(Number(n)) : '—';
  }

  // Powers of 1024, moving to the next unit from 1000 on, so a figure never
  // shows four digits ("1.004 KB") where the next unit reads "1,0 MB".
  function formatBytes(value) {
    let v = Number(value);
    if (value === null || value === undefined || !Number.isFinite(v)) return '—';
    const units = ['B', 'KB', 'MB', 'GB'];
    let unit = 0;
    while (unit < 3 && Math.abs(v) >= 1000) {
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
    for (const [label, value, isData] of rows) {
      const dd = el('dd', { text: value });
      if (isData) dd.translate = false;
      list.append(el('div', { className: 'fact' }, [el('dt', { text: label }), dd]));
    }
  }

  // One message per cause (by default its text): a cause that comes again
  // while its message shows renews that message instead of piling another
  // over the page.
  const messagesByCause = new Map();
  function showMessage(text, isError, cause = text) {
    let entry = messagesByCause.get(cause);
    if (entry) {
      clearTimeout(entry.timer);
      entry.box.textContent = text;
    } else {
      const box = el('div', { className: 'message ' + (isError ? 'error' : 'ok'), role: isError ? 'alert' : 'status', text });
      $('messages').append(box);
      entry = { box };
      messagesByCause.set(cause, entry);
    }
    entry.timer = setTimeout(() => {
      entry.box.remove();
      messagesByCause.delete(cause);
    }, MESSAGE_MS);
  }

  // ---- API ----
  async function api(method, path, body) {
    const headers = { 'X-API-Key': state.key || '' };
    const init = { method, headers };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetch(path, init);
    } catch (_) {
      // The browser's own network error text is English and says no more.
      throw Object.assign(new Error(t('err.unreachable')), { cause: 'unreachable' });
    }
    if (!res.ok) {
      let message = '';
      let code = '';
      try {
        const payload = await res.json();
        if (payload && payload.error && typeof payload.error.message === 'string') message = payload.error.message;
        if (payload && payload.error && typeof payload.error.code === 'string') code = payload.error.code;
      } catch (_) {
        // Not JSON: the status stands in.
      }
      const detail = message || 'HTTP ' + res.status;
      const cause = res.status === 401 ? 'key' : 'failing';
      throw Object.assign(new Error(t('err.detail', { sentence: errorSentence(code, res.status), detail })), { cause, code, detail });
    }
    if (res.status === 204) return null;
    return res.json();
  }

  const ERROR_BY_CODE = {
    unauthorized: 'err.auth',
    admin_security_required: 'err.securityRequired',
    not_configured: 'err.notConfigured',
    config_error: 'err.configRejected',
    cluster_error: 'err.cluster',
    scale_failed: 'err.scale',
    cancelled: 'err.cancelled',
  };
  const ERROR_BY_STATUS = {
    400: 'err.badRequest',
    401: 'err.auth',
    403: 'err.forbidden',
    404: 'err.notFound',
    408: 'err.timeout',
    429: 'err.tooMany',
    501: 'err.notConfigured',
    503: 'err.unavailable',
  };

  // What went wrong, in the console's words; the server's text follows as detail.
  function errorSentence(code, status) {
    const key = ERROR_BY_CODE[code] || ERROR_BY_STATUS[status] || (status >= 500 ? 'err.server' : 'err.refused');
    return t(key);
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
    refreshed(null);
    showPage(pageInAddress() || state.page, false);
    startMonitor();
    await Promise.all([loadSmallMap(), loadCluster(), loadConfig()]);
  }

  function forgetKey() {
    state.key = null;
    sessionStorage.removeItem(KEY_STORAGE);
  }

  function startMonitor() {
    if (!state.timer) state.timer = setInterval(monitorTick, MONITOR_PERIOD_MS);
  }

  function stopMonitor() {
    clearInterval(state.timer);
    state.timer = null;
  }

  function showLogin(text) {
    $('app').hidden = true;
    $('login').hidden = false;
    setText('login-error', text);
    $('api-key').focus();
  }

  // Back to the form after the server refused the session's key.
  function relogin() {
    stopMonitor();
    forgetKey();
    refreshed(null);
    $('api-key').value = '';
    showLogin(t('login.keyRefused'));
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
      showLogin(t('login.expired', { error: errorText(err) }));
    }
  }

  function logout() {
    forgetKey();
    location.reload();
  }

  // ---- overview and monitor ----
  function applyOverview(overview) {
    state.overview = overview;
    // The small map is fetched once, on connecting: one that showed the
    // node empty, or short of its sample, follows the count when it moves.
    const small = state.smallMap;
    if (small && (Number(small.sampled) || 0) < 100 && (Number(small.sampled) || 0) !== Number(overview.vector_count)) {
      loadSmallMap();
    }
    recordSample(overview);
    renderOverview();
    renderMonitor();
    if (overview.cluster) setNodeName(overview.cluster);
    setText('updated-at', clockTime(Date.now(), false));
  }

  function setNodeName(cluster) {
    const name = cluster.name || (cluster.provider === STANDALONE ? '' : cluster.provider);
    const node = $('node-name');
    node.textContent = name || t('status.localNode');
    // A name from the server is not the console's text.
    node.translate = !name;
  }

  // The provider a node without cluster control reports.
  const STANDALONE = 'standalone';

  // The cluster's provider as the server names it, but the console's own
  // words for a node without cluster control.
  function showProvider(node, provider) {
    const single = provider === STANDALONE;
    node.textContent = single ? t('cl.standalone') : provider || '';
    node.translate = single;
  }

  const STATUS_TEXT = { unreachable: 'status.disconnected', failing: 'status.failing', key: 'status.keyRefused' };
  const BANNER_TEXT = { unreachable: 'banner.unreachable', failing: 'banner.failing', key: 'banner.key' };

  // Every status mark follows the last refresh (err: its failure, or null):
  // the side bar's status, the live mark, the health marks and the banner
  // that says since when the figures on the page are stale.
  function refreshed(err) {
    const cause = err ? err.cause || 'failing' : null;
    if (cause !== state.failure) state.failedSince = Date.now();
    state.failure = cause;
    state.failureText = err ? errorText(err) : '';
    if (!err) state.lastGood = Date.now();
    $('app').classList.toggle('stale', Boolean(cause));
    $('node-status').classList.toggle('offline', Boolean(cause));
    setText('connection', t(cause ? STATUS_TEXT[cause] : 'status.connected'));
    $('live').classList.toggle('stopped', Boolean(cause));
    setText('live-label', t(cause ? 'mon.stopped' : 'mon.live'));
    const last = state.samples[state.samples.length - 1];
    if (last) setText('live-time', cause ? t('mon.lastSample', { time: clockTime(last.time, true) }) : clockTime(last.time, true));
    const banner = $('state-banner');
    banner.hidden = !cause;
    $('relogin').hidden = cause !== 'key';
    if (cause) {
      setText('state-text', t(BANNER_TEXT[cause], {
        since: clockTime(state.failedSince, true),
        last: clockTime(state.lastGood, true),
        error: state.failureText,
      }));
    }
    renderMarks();
  }

  // The health marks: stale without a current answer, else from the figures.
  function renderMarks() {
    const overviewMark = $('ov-health-mark');
    const monitorMark = $('mon-health');
    if (state.failure) {
      for (const mark of [overviewMark, monitorMark]) {
        mark.textContent = t('mark.stale');
        mark.className = 'badge stale';
      }
      return;
    }
    overviewMark.textContent = t('ov.operational');
    overviewMark.className = 'badge ok';
    const last = state.samples[state.samples.length - 1];
    const stats = (last && last.overview.stats) || {};
    const healthy = (Number(stats.replication_failures_total) || 0) === 0 && (last ? last.pending : 0) < 100;
    monitorMark.textContent = t(healthy ? 'mon.healthy' : 'mon.attention');
    monitorMark.className = 'badge ' + (healthy ? 'ok' : 'warn');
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
      heap: Number(memory.alloc_bytes) || 0,
      reserved: Number(memory.sys_bytes) || 0,
      pending: Number(stats.replication_pending) || 0,
      committed: Number(stats.replication_committed) || 0,
      applied: Number(stats.replication_applied) || 0,
      overview,
    });
    if (state.samples.length > MONITOR_WINDOW) state.samples.splice(0, state.samples.length - MONITOR_WINDOW);
  }

  // A failed tick says so through the marks and the banner, not a message
  // every 3 seconds; a refused key stops the collection, which can only be
  // refused again.
  async function monitorTick() {
    let overview;
    try {
      overview = await api('GET', '/v1/admin/overview');
    } catch (err) {
      if (!state.timer) return;  // stopped while the call ran
      if (err.cause === 'key') stopMonitor();
      refreshed(err);
      return;
    }
    if (!state.timer) return;
    applyOverview(overview);
    refreshed(null);
  }

  function renderOverview() {
    const o = state.overview;
    if (!o) return;
    const stats = o.stats || {};
    const memory = o.memory || {};
    const cluster = o.cluster || {};
    const ann = o.search_mode === 'ann';
    setText('ov-vectors', formatCount(o.vector_count));
    const segments = Number(stats.ann_segments) || 0;
    setText('ov-vectors-sub', ann ? t('ov.segments', { n: segments, profile: stats.ann_profile || 'exact' }) : t('ov.exactSub'));
    setText('ov-memory', formatBytes(memory.sys_bytes));
    setText('ov-memory-sub', t('ov.heap', { used: formatBytes(memory.alloc_bytes), mapped: formatBytes(memory.heap_bytes) }));
    setText('ov-nodes', formatCount(cluster.ready_nodes) + '/' + formatCount(cluster.desired_nodes));
    if (cluster.phase) {
      setText('ov-nodes-sub', cluster.phase);
      $('ov-nodes-sub').translate = false;
    } else {
      showProvider($('ov-nodes-sub'), cluster.provider);
    }
    setText('ov-uptime', formatDuration(o.uptime_seconds));
    setText('ov-uptime-sub', t('ov.tasks', { n: Number(o.goroutines) || 0 }));
    // The map samples the stored vectors, which are the index only where
    // one answers searches.
    setText('ov-sample-title', t(ann ? 'ov.sample' : 'ov.sampleStored'));
    setText('ov-health-title', t(ann ? 'ov.health' : 'ov.healthExact'));
    // The approximate index's figures only where it answers searches.
    const index = ann
      ? [
          // The profile's name is the server's.
          [t('ov.profile'), stats.ann_profile || 'exact', Boolean(stats.ann_profile)],
          [t('ov.indexNodes'), formatCount(stats.ann_nodes || 0)],
          [t('ov.segmentCount'), formatCount(segments)],
          ['Ef search', formatCount(stats.ann_ef_search || 0)],
        ]
      : [[t('ov.annUnused'), t('ov.annUnusedValue')]];
    facts('ov-health', [
      [t('ov.mode'), t(ann ? 'ov.modeAnn' : 'ov.modeExact')],
      ...index,
      ['Cache', t('ov.cacheValue', { bytes: formatBytes(stats.cache_bytes || 0), n: Number(stats.cache_items) || 0 })],
      [t('ov.disk'), diskText(o)],
    ]);
  }

  // All the disk the store takes, with what that covers for its kind.
  function diskText(overview) {
    const kind = { file: 'disk.file', segment: 'disk.segment' }[overview.vector_store] || 'disk.memory';
    return t(kind, { bytes: formatBytes(overview.disk_bytes || 0) });
  }

  // With several shards the search counter sums the shards' searches: one
  // search of a client counts once in each.
  function searchTitles(overview) {
    const shards = Number(((overview && overview.stats) || {}).shard_count) || 1;
    return shards > 1
      ? { title: t('mon.spsShards'), note: t('mon.spsShardsNote', { n: shards }) }
      : { title: t('mon.sps'), note: t('mon.spsNote') };
  }

  function renderMonitor() {
    const last = state.samples[state.samples.length - 1];
    if (!last) return;
    const stats = last.overview.stats || {};
    const memory = last.overview.memory || {};
    if (!state.failure) setText('live-time', clockTime(last.time, true));
    const searches = searchTitles(last.overview);
    setText('mon-sps-title', searches.title);
    setText('chart-searches-title', searches.title);
    setText('mon-sps-note', searches.note);
    setText('mon-sps', fixed2.format(last.sps));

    const hits = Number(stats.cache_hits_total) || 0;
    const reads = hits + (Number(stats.cache_misses_total) || 0);
    setText('mon-cache', reads > 0 ? formatPercent(hits, reads) : '—');
    setText('mon-cache-sub', reads > 0 ? t('mon.reads', { n: reads }) : t('mon.noReads'));

    const annSearches = Number(stats.ann_searches_total) || 0;
    const fallbacks = Number(stats.ann_search_fallbacks_total) || 0;
    const ann = last.overview.search_mode === 'ann';
    setText('mon-fallback', ann && annSearches > 0 ? formatPercent(fallbacks, annSearches) : '—');
    setText(
      'mon-fallback-sub',
      !ann ? t('mon.exactMode') : annSearches > 0 ? t('mon.annSearches', { n: annSearches }) : t('mon.noAnnSearches'),
    );
    setText('mon-lag', formatCount(last.pending));

    const failures = Number(stats.replication_failures_total) || 0;
    renderMarks();
    facts('mon-resources', [
      [t('mon.vectors'), formatCount(last.overview.vector_count)],
      [t('mon.tasks'), formatCount(last.overview.goroutines)],
      [t('mon.reserved'), formatBytes(memory.sys_bytes)],
      [t('mon.heap'), formatBytes(memory.alloc_bytes)],
      [t('mon.heapMapped'), formatBytes(memory.heap_bytes)],
      [t('mon.storage'), diskText(last.overview)],
      [t('mon.failures'), formatCount(failures)],
    ]);

    // MB as on the cards: bytes over 1024 twice.
    const mb = (b) => b / (1024 * 1024);
    drawChart($('chart-searches'), CHARTS.searches, [state.samples.map((s) => s.sps)]);
    drawChart($('chart-memory'), CHARTS.memory, [state.samples.map((s) => mb(s.reserved)), state.samples.map((s) => mb(s.heap))]);
    drawChart($('chart-replication'), CHARTS.replication, [state.samples.map((s) => s.committed), state.samples.map((s) => s.applied)]);
  }

  // Each chart's title, series names and the format of its newest values
  // (as on the cards), for its text alternative.
  const CHARTS = {
    searches: { title: () => searchTitles(state.overview).title, series: () => [''], value: fixed2 },
    memory: { title: () => t('chart.memory'), series: () => [t('chart.reserved'), t('chart.heap')], value: fixed1 },
    replication: { title: () => t('chart.replication'), series: () => [t('chart.committed'), t('chart.applied')], value: countFormat },
  };

  // Axis values with as many decimals as the scale's span needs.
  function axisFormat(lo, hi) {
    const span = hi - lo;
    return span >= 30 ? fixed0 : span >= 3 ? fixed1 : fixed2;
  }

  // A line chart of one or more series over the sample window, its scale
  // written beside it and summed up in its label.
  function drawChart(node, chart, series) {
    const [, , width, height] = node.getAttribute('viewBox').split(' ').map(Number);
    const m = CHART_MARGIN;
    const values = series.flat();
    const lo = Math.min(0, ...values);
    const hi = Math.max(1, ...values);
    const x = (i) => m + (i / (MONITOR_WINDOW - 1)) * (width - 2 * m);
    const y = (v) => height - m - ((v - lo) / (hi - lo)) * (height - 2 * m);
    const parts = [];
    const format = axisFormat(lo, hi);
    const ticks = [];
    for (let g = 0; g < 4; g++) {
      const gy = m + (g / 3) * (height - 2 * m);
      parts.push(svg('line', { x1: m, x2: width - m, y1: gy, y2: gy, class: 'grid' }));
      ticks.push(el('span', { style: 'top:' + ((gy / height) * 100).toFixed(2) + '%', text: format.format(hi - (g / 3) * (hi - lo)) }));
    }
    node.parentElement.querySelector('.axis').replaceChildren(...ticks);
    series.forEach((points, s) => {
      if (points.length === 0) return;
      const coords = points.map((v, i) => x(i).toFixed(2) + ',' + y(v).toFixed(2)).join(' ');
      parts.push(svg('polyline', { points: coords, class: 'series s' + (s + 1) }));
      const n = points.length - 1;
      parts.push(svg('circle', { cx: x(n), cy: y(points[n]), r: 3, class: 'newest s' + (s + 1) }));
    });
    node.replaceChildren(...parts);
    const n = series[0].length;
    node.dataset.points = String(n);
    const names = chart.series();
    const last = series
      .map((points, s) => {
        const value = chart.value.format(points[n - 1]);
        return names[s] ? t('chart.seriesValue', { name: names[s], value }) : value;
      })
      .join(', ');
    node.setAttribute(
      'aria-label',
      n === 0
        ? t('chart.empty', { title: chart.title() })
        : t('chart.summary', { title: chart.title(), n, lo: format.format(lo), hi: format.format(hi), last }),
    );
  }

  // ---- maps ----
  async function loadSmallMap() {
    try {
      state.smallMap = await api('GET', '/v1/admin/vectors/map?limit=100');
      drawMap($('overview-map'), state.smallMap, 2.4);
    } catch (err) {
      mapNote($('overview-map'), state.smallMap, err);
      showMessage(errorText(err), true);
    }
  }

  async function loadExplorerMap() {
    const limit = $('sample-size').value;
    try {
      state.map = await api('GET', '/v1/admin/vectors/map?limit=' + encodeURIComponent(limit));
      state.hovered = -1;
      const dimension = t('ex.dimensions', { n: Number(state.map.dimension) || 0 });
      setText('explorer-summary', t('ex.summary', { n: Number(state.map.sampled) || 0, dimension }));
      setText('explorer-hover', promptText());
      renderPointList(state.map);
      drawMap($('explorer-map'), state.map, 4.2);
    } catch (err) {
      mapNote($('explorer-map'), state.map, err);
      showMessage(errorText(err), true);
    }
  }

  // Words over a map that has no points to show: none stored yet, or none
  // fetched because the call failed. A map already drawn stays, marked
  // stale with the rest of the page.
  function mapNote(canvas, map, err) {
    const note = $(canvas.id + '-note');
    const points = (map && map.points) || [];
    let text = '';
    if (points.length === 0 && err) {
      text = err.cause === 'unreachable' ? t('map.unreachable') : t('map.failed', { error: errorText(err) });
    } else if (map && points.length === 0) {
      text = t('map.noVectors');
    }
    note.textContent = text;
    note.hidden = !text;
  }

  // Pointing is hovering with a mouse, touching on a phone.
  const touchOnly = () => window.matchMedia('(hover: none)').matches;
  const promptText = () => t(touchOnly() ? 'ex.promptTouch' : 'ex.prompt');

  // Points 24 px in from the edges, y growing upward; edges first.
  function mapPosition(point, width, height) {
    return [MAP_INSET + point.x * (width - 2 * MAP_INSET), MAP_INSET + (1 - point.y) * (height - 2 * MAP_INSET)];
  }

  function drawMap(canvas, map, radius) {
    const width = canvas.clientWidth;
    const height = canvas.clientHeight;
    const points = (map && map.points) || [];
    const edges = (map && map.edges) || [];
    canvas.dataset.points = String(points.length);
    mapNote(canvas, map, null);
    // No pointing hint or list heading over a map without points.
    if (canvas.id === 'explorer-map') {
      $('explorer-hover').hidden = points.length === 0;
      $('explorer-points-panel').hidden = points.length === 0;
    }
    canvas.setAttribute(
      'aria-label',
      points.length === 0
        ? t('map.empty')
        : t('map.summary', { n: points.length, edges: t('map.edges', { n: edges.length }) }),
    );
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
    for (const e of edges) {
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
    canvas.style.cursor = index < 0 ? 'default' : 'pointer';
    selectPoint(index);
  }

  // Marks point index (or none) on the map and names it under the map.
  function selectPoint(index) {
    if (index === state.hovered) return;
    state.hovered = index;
    if (index < 0) {
      setText('explorer-hover', promptText());
    } else {
      const p = state.map.points[index];
      setText('explorer-hover', t(touchOnly() ? 'ex.pointedTouch' : 'ex.pointed', { id: p.id, n: (p.values || []).length }));
    }
    drawMap($('explorer-map'), state.map, 4.2);
  }

  // The sampled IDs as buttons beside the map, so each point can be reached
  // and opened from the keyboard.
  function renderPointList(map) {
    const items = ((map && map.points) || []).map((p, i) => {
      const button = el('button', { type: 'button', className: 'point-item', translate: 'no', text: p.id });
      button.addEventListener('focus', () => selectPoint(i));
      button.addEventListener('click', () => openMatrix(p));
      return el('li', null, [button]);
    });
    $('explorer-points').replaceChildren(...items);
  }

  function onMapClick(event) {
    const index = pointAt($('explorer-map'), state.map, event);
    if (index >= 0) openMatrix(state.map.points[index]);
  }

  function openMatrix(point) {
    const values = point.values || [];
    setText('matrix-title', point.id);
    setText('matrix-shape', t('matrix.shape', { n: values.length }));
    $('matrix-cells').replaceChildren(
      ...values.map((v, i) =>
        el('div', { className: 'cell' }, [
          el('span', { className: 'cell-index', text: '[0, ' + i + ']' }),
          el('span', { className: 'cell-value', text: formatPrecise(v) }),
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
    showProvider($('cluster-provider'), cluster.provider);
    setText('cluster-desired', formatCount(desired));
    const base = cluster.name || 'brindlow';
    const cards = [];
    for (let i = 0; i < desired; i++) {
      const isReady = i < ready;
      cards.push(
        el('div', { className: 'node-card' }, [
          el('strong', { translate: 'no', text: base + '-' + i }),
          el('span', { className: 'badge ' + (isReady ? 'ok' : 'warn'), text: isReady ? 'ready' : t('cl.provisioning') }),
        ]),
      );
    }
    $('cluster-nodes').replaceChildren(...cards);
    $('scale-up').disabled = !cluster.can_scale;
    $('scale-down').disabled = !(cluster.can_scale && desired > 1);
    // A node without cluster control says so in the console's words; a
    // controller's reason is its own text, the detail of the console's.
    let hint = [t('cl.ready', { ready, desired })];
    if (cluster.provider === STANDALONE && !cluster.can_scale) {
      hint = [t('cl.noControl')];
    } else if (cluster.unavailable_reason) {
      hint = [t('cl.cannotScale') + ' ', el('span', { translate: 'no', text: '(' + cluster.unavailable_reason + ')' })];
    }
    $('cluster-hint').replaceChildren(...hint);
  }

  async function scale(delta) {
    const question = t(delta > 0 ? 'cl.askAdd' : 'cl.askRemove');
    if (!window.confirm(question)) return;
    try {
      const status = await api('POST', '/v1/admin/cluster/scale', { delta });
      showMessage(t('cl.scaled', { n: formatCount(status.desired_nodes) }), false);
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
      // No controller is how the stock server is built, not a failure: say
      // where its settings come from instead, without the note on how
      // changes made here apply.
      if (err.code === 'not_configured') {
        $('config-groups').replaceChildren(el('p', { className: 'config-none', text: t('cfg.none') }));
        $('config-note').hidden = true;
        $('save-config').hidden = true;
        return;
      }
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
    $('config-note').hidden = false;
    $('save-config').hidden = false;
    $('save-config').disabled = true;
    const groups = new Map();
    for (const field of fields) {
      if (!groups.has(field.category)) groups.set(field.category, []);
      groups.get(field.category).push(field);
    }
    const sections = [];
    for (const [category, members] of groups) {
      const rows = members.map((field) => {
        const input = el('input', { type: 'text', 'data-path': field.path, 'aria-label': field.path, translate: 'no' });
        input.value = fieldText(field.value);
        input.addEventListener('input', () => {
          state.changes.set(field.path, typedValue(field.value, input.value));
          $('save-config').disabled = false;
        });
        return el('div', { className: 'config-row' }, [
          el('code', { translate: 'no', text: field.path }),
          input,
          el('span', {
            className: 'badge ' + (field.restart_required ? 'warn' : 'ok'),
            text: t(field.restart_required ? 'cfg.restart' : 'cfg.immediate'),
          }),
        ]);
      });
      sections.push(el('section', { className: 'config-group' }, [el('h4', { translate: 'no', text: category }), ...rows]));
    }
    $('config-groups').replaceChildren(...sections);
  }

  async function saveConfig() {
    const button = $('save-config');
    button.disabled = true;
    try {
      const answer = await api('PATCH', '/v1/admin/config', { changes: Object.fromEntries(state.changes) });
      renderConfig(answer.fields || []);
      showMessage(t('cfg.saved'), false);
    } catch (err) {
      button.disabled = state.changes.size === 0;
      showMessage(errorText(err), true);
    }
  }

  // ---- navigation and refresh ----
  // Each page is in the address ("#monitor"), so Back and a reload return
  // to it.
  function pageInAddress() {
    const page = location.hash.slice(1);
    return PAGES[page] ? page : null;
  }

  function showPage(page, record = true) {
    if (!PAGES[page]) return;
    if (record && location.hash !== '#' + page) {
      location.hash = page;  // a new history entry, whose hashchange shows the page
      return;
    }
    state.page = page;
    for (const name of Object.keys(PAGES)) $('page-' + name).hidden = name !== page;
    for (const item of document.querySelectorAll('.nav-item')) {
      const current = item.dataset.page === page;
      item.classList.toggle('active', current);
      if (current) item.setAttribute('aria-current', 'page');
      else item.removeAttribute('aria-current');
    }
    setText('page-title', PAGES[page]);
    if (page === 'explorer') loadExplorerMap();
    if (page === 'overview') drawMap($('overview-map'), state.smallMap, 2.4);
    if (page === 'monitor') renderMonitor();
  }

  async function refresh() {
    const [overview, cluster] = await Promise.allSettled([api('GET', '/v1/admin/overview'), api('GET', '/v1/admin/cluster')]);
    if (overview.status === 'fulfilled') applyOverview(overview.value);
    if (cluster.status === 'fulfilled') renderCluster(cluster.value);
    // A refused key stops the collection here too.
    if (overview.status === 'rejected' && overview.reason.cause === 'key') stopMonitor();
    else if (overview.status === 'fulfilled') startMonitor();
    refreshed(overview.status === 'rejected' ? overview.reason : null);
    const failed = [overview, cluster].find((r) => r.status === 'rejected');
    if (failed) showMessage(errorText(failed.reason), true);
    else showMessage(t('top.refreshed'), false);
  }

  // Static texts of the page from the catalogue.
  function applyCatalogue() {
    for (const node of document.querySelectorAll('[data-t]')) node.textContent = t(node.dataset.t);
    for (const node of document.querySelectorAll('[data-t-label]')) node.setAttribute('aria-label', t(node.dataset.tLabel));
    setText('explorer-hover', promptText());
    drawMap($('overview-map'), null, 2.4);
    drawMap($('explorer-map'), null, 4.2);
    for (const [id, chart] of [['chart-searches', CHARTS.searches], ['chart-memory', CHARTS.memory], ['chart-replication', CHARTS.replication]]) {
      $(id).setAttribute('aria-label', t('chart.empty', { title: chart.title() }));
    }
  }

  function init() {
    applyCatalogue();
    $('login-form').addEventListener('submit', onLogin);
    $('logout').addEventListener('click', logout);
    $('refresh').addEventListener('click', refresh);
    for (const item of document.querySelectorAll('.nav-item')) item.addEventListener('click', () => showPage(item.dataset.page));
    $('explore-link').addEventListener('click', (event) => {
      event.preventDefault();
      showPage('explorer');
    });
    window.addEventListener('hashchange', () => {
      if (!$('app').hidden) showPage(pageInAddress() || 'overview', false);
    });
    $('relogin').addEventListener('click', relogin);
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
