// The Orvalis page: login, then the game lists, the slots of the picked game
// and the settings. Every text from the client or the service is set as
// text; only the slots page of the website is markup, and it is sanitized.
(function ($) {
  'use strict';

  var GAMES_INTERVAL_MS = 1000;     // lists feel live without flooding the client
  var GAMEINFO_INTERVAL_MS = 3000;  // each refresh is a request to the website
  var SETTINGS_INFO_MS = 5000;      // long enough to read one sentence

  // Set by config.js, which the build generates from its website setting.
  var websiteBaseURL = (window.orvalisConfig && window.orvalisConfig.websiteBaseURL) || '';

  // The client opens the page with a key in its address (#key=...) that
  // every call must carry, so that nothing else on this machine can drive
  // it. sessionStorage keeps it for a reload: it is this origin's and this
  // window's alone. The first key stays: a later address (a link of the
  // slots page) never brings another.
  function pageKey() {
    var m = /(?:^#|&)key=([0-9a-fA-F]+)(?:&|$)/.exec(window.location.hash);
    var key = m ? m[1] : '';
    try {
      var kept = window.sessionStorage.getItem('orvalisKey') || '';
      if (kept) {
        key = kept;
      } else if (key) {
        window.sessionStorage.setItem('orvalisKey', key);
      }
    } catch (e) {
      // Storage refused: this load still has the key from its address.
    }
    if (m && window.history && window.history.replaceState) {
      // Out of the address bar, where it could be copied along.
      window.history.replaceState(null, '', window.location.pathname + window.location.search);
    }
    return key;
  }

  $.ajaxSetup({ headers: { 'X-Orvalis-Key': pageKey() } });

  function isObject(v) {
    return v !== null && typeof v === 'object' && !$.isArray(v);
  }

  // POST a form-encoded body and hand a JSON object reply to onReply. A failed
  // request or a reply that is not a JSON object changes nothing.
  function postJSON(path, fields, onReply) {
    return $.ajax({ type: 'POST', url: path, data: fields || {}, dataType: 'json' })
      .done(function (reply) {
        if (isObject(reply)) {
          onReply(reply);
        }
      });
  }

  // POST whose reply is of no interest.
  function post(path, fields) {
    $.ajax({ type: 'POST', url: path, data: fields || {}, dataType: 'text' });
  }

  function nonEmpty(v) {
    return typeof v === 'string' && v !== '';
  }

  function showBox(box, text) {
    if (nonEmpty(text)) {
      box.text(text).show();
    } else {
      box.hide();
    }
  }

  function showLoginError(text) {
    showBox($('#loginerror'), text);
    if (!nonEmpty(text)) {
      $('#loginhint').hide();
    }
  }
  function showLoginMessage(text) { showBox($('#loginmsg'), text); }

  function showSettingsInfo(text) {
    var box = $('#settingsinfo');
    box.text(text).show();
    setTimeout(function () { box.hide(); }, SETTINGS_INFO_MS);
  }

  function credentials() {
    return { username: $('#username').val(), password: $('#password').val() };
  }

  function emptyCredentials() {
    $('#username').val('');
    $('#password').val('');
  }

  // --- a login under way, and what its failure means ---------------------

  // Long enough for the eye to see the box go, short enough not to wait.
  var LOGIN_ERROR_AGAIN_MS = 150;
  // The service's last failure counts for this reply when it came after the
  // request went out (the page's and the client's clocks are the machine's).
  var HINT_CLOCK_SLACK_MS = 1000;

  var LOGIN_HINTS = {
    unreachable: 'Orvalis cannot reach the game service. Check your internet connection, ' +
      'and whether a firewall or antivirus program blocks Orvalis.',
    timeout: 'The game service did not answer in time. It may be busy or down; try again in a minute.',
    tls: 'The game service\'s certificate was refused, so nothing was sent. Check the date and time of ' +
      'this computer, and whether something on your network intercepts secure connections.',
    not_service: 'Something answered that is not the game service: a proxy, a login page of the network ' +
      'you are on, or the service while it is down for maintenance.'
  };

  var loginBusy = false;

  // Both buttons wait for the reply, so that a second click sends no second
  // request while the service is slow.
  function setLoginBusy(busy) {
    loginBusy = busy;
    $('#login_form button').prop('disabled', busy);
    $('#loginbusy').toggle(busy);
  }

  // Every reply's error is shown anew, also when it is the one shown
  // already: the box goes and comes back, which the eye notices and a
  // screen reader announces (role="alert").
  function showLoginErrorAgain(text) {
    $('#loginerror').hide().text('');
    $('#loginhint').hide();
    setTimeout(function () { showLoginError(text); }, LOGIN_ERROR_AGAIN_MS);
  }

  // The line under the error in plain words, when the request failed on
  // its way to the service (not when the service refused it).
  function showLoginHint(sentAt) {
    postJSON('status', {}, function (reply) {
      var service = isObject(reply.service) ? reply.service : {};
      var last = isObject(service.last_error) ? service.last_error : null;
      if (service.reachable !== false || !last || !(Number(last.at) >= sentAt - HINT_CLOCK_SLACK_MS)) {
        return;
      }
      var hint = LOGIN_HINTS[last.kind];
      if (hint) {
        $('#loginhint').text(hint).show();
      }
    });
  }

  // --- diagnostics: what a player sends to whoever helps ------------------

  var DIAGNOSTICS_INFO_MS = 8000;  // long enough to read where the text went

  function showDiagnosticsInfo(text) {
    var box = $('#diagnosticsinfo');
    box.text(text).show();
    clearTimeout(box.data('timer'));
    box.data('timer', setTimeout(function () { box.hide(); }, DIAGNOSTICS_INFO_MS));
  }

  function copyByCommand(text) {
    var area = $('<textarea readonly></textarea>').val(text).appendTo('body');
    area[0].select();
    var copied = false;
    try {
      copied = document.execCommand('copy');
    } catch (e) {
      copied = false;
    }
    area.remove();
    return copied;
  }

  function copyLater(text) {
    var clip = navigator.clipboard;
    var byCommand = function () {
      return copyByCommand(text) ? Promise.resolve() : Promise.reject(new Error('copy refused'));
    };
    return clip && clip.writeText ? clip.writeText(text).catch(byCommand) : byCommand();
  }

  // The clipboard is written while the click still counts as the user's:
  // WebKit allows that only within the click, with the text still to come.
  function copyToClipboard(report) {
    var clip = navigator.clipboard;
    if (clip && clip.write && window.ClipboardItem) {
      try {
        var blob = report.then(function (t) { return new Blob([t], { type: 'text/plain' }); });
        return clip.write([new window.ClipboardItem({ 'text/plain': blob })])
          .catch(function () { return report.then(copyLater); });
      } catch (e) {
        // This engine takes no promised item: the text, once it is here.
      }
    }
    return report.then(copyLater);
  }

  function copyDiagnostics() {
    $('#diagnosticstext').hide();
    var report = new Promise(function (resolve, reject) {
      $.ajax({ type: 'POST', url: 'diagnostics', dataType: 'text' }).done(resolve).fail(reject);
    });
    copyToClipboard(report).then(function () {
      showDiagnosticsInfo('The diagnostics are on the clipboard: paste them where you ask for help.');
    }, function () {
      report.then(function (text) {
        $('#diagnosticstext').val(text).show().select();
        showDiagnosticsInfo('Copying was refused: select the text below and copy it.');
      }, function () {
        showDiagnosticsInfo('The diagnostics could not be gathered.');
      });
    });
  }

  function openLogFolder() {
    postJSON('open-log-folder', {}, function (reply) {
      if (nonEmpty(reply.error)) {
        showDiagnosticsInfo(reply.error);
      }
    });
  }

  // --- game lists --------------------------------------------------------

  function str(v) {
    return v === undefined || v === null ? '' : String(v);
  }

  function cellTexts(game) {
    var app = game.app_game;
    if (isObject(app)) {
      return [str(app.location), str(game.gamename), str(app.map), str(app.host),
        str(app.slots_taken) + '/' + str(app.slots_total)];
    }
    return [str(game.location), str(game.gamename), str(game.map), '', ''];
  }

  // Keeps the place of every row that is already shown, so a row does not
  // jump away from under the user's pointer while the lists refresh.
  function mergeList(tbody, games) {
    if (!$.isArray(games)) {
      return;
    }
    var index = Object.create(null);
    tbody.children('tr.game').each(function () {
      index[$(this).data('key')] = $(this);
    });
    var last = null;
    $.each(games, function (_, game) {
      if (!isObject(game)) {
        return;
      }
      var texts = cellTexts(game);
      var key = str(game.ip) + '.' + str(game.gamename);
      var app = isObject(game.app_game) ? game.app_game : null;
      var row = index[key];
      if (row) {
        delete index[key];
        row.data('uid', game.uid);
        row.children('td').each(function (i) {
          if ($(this).text() !== texts[i]) {
            $(this).text(texts[i]);
          }
        });
        if (app) {
          row.data('gameid', app.id);
        }
      } else {
        row = $('<tr class="game"></tr>');
        row.data('key', key);
        row.data('uid', game.uid);
        if (app) {
          row.data('gameid', app.id);
        }
        $.each(texts, function (_, t) {
          row.append($('<td></td>').text(t));
        });
        if (last) {
          // The info row belongs under its game row: go after it.
          var after = last.next('tr.gameinfo');
          (after.length ? after : last).after(row);
        } else {
          tbody.prepend(row);
        }
      }
      last = row;
    });
    $.each(Object.keys(index), function (_, key) {
      index[key].remove();
    });
  }

  function fetchGames() {
    fetchStatus();
    postJSON('games', {}, function (reply) {
      mergeList($('#public-tbody'), reply.publicGames);
      mergeList($('#autohost-tbody'), reply.autohostGames);
      mergeList($('#others-tbody'), reply.otherGames);
      keepRowsUsable();
    });
  }

  // --- the status box: what Orvalis sees ---------------------------------

  function count(n, one, many) {
    return str(n) + ' ' + (Number(n) === 1 ? one : many);
  }

  function advertText(a) {
    var text = nonEmpty(a.picked) ? 'Advertised: ' + a.picked : 'Advertised: ' + count(a.games, 'game', 'games');
    text += ' to ' + count(a.targets, 'address', 'addresses');
    text += a.broadcast === true ? ', broadcast on' : ', broadcast off';
    text += typeof a.last_sent === 'number'
      ? ', last sent ' + clockText(a.last_sent)
      : ', none sent yet';
    text += '; join port ' + str(a.join_port) + '; game version ' + str(a.version_text);
    return text;
  }

  function connectionText(c) {
    var text = nonEmpty(c.game) ? c.game + ' (' + str(c.host) + '): ' : 'A join: ';
    text += stateWords(c);
    if (c.state !== 'waiting') {
      text += '; disconnect protection ' + (c.protected === true ? 'on' : 'off');
      text += '; ' + str(c.kept) + ' kept for resend; ' + count(c.reconnects, 'reconnect', 'reconnects');
      if (typeof c.rtt_ms === 'number') {
        text += '; RTT ' + c.rtt_ms.toFixed(1) + ' ms';
      }
    }
    return text;
  }

  // A relayed game's round-trip time over the last ten minutes as a small
  // line, a shaded span while the game host's connection was lost and a
  // mark where a reconnect resumed it. Drawn from the client's own record,
  // so a lag spike is still there when the player comes back to the page.
  var SVG_NS = 'http://www.w3.org/2000/svg';
  var GRAPH_W = 240, GRAPH_H = 36;

  function svgElement(name, attrs) {
    var el = document.createElementNS(SVG_NS, name);
    $.each(attrs, function (k, v) { el.setAttribute(k, String(v)); });
    return el;
  }

  // The service's line, its time in the page's own format.
  function serviceWords(s) {
    if (s.reachable === true && typeof s.lists_at === 'number') {
      return 'Game service: lists fetched at ' + clockText(s.lists_at);
    }
    if (s.reachable === false && typeof s.since === 'number') {
      return 'Game service unreachable since ' + clockText(s.since) +
        ' \u2014 the lists are empty because of this; Orvalis tries again every 5 s';
    }
    return str(s.message);
  }

  function rttGraph(c, now) {
    var h = isObject(c.history) ? c.history : null;
    if (!h) {
      return null;
    }
    var windowMs = typeof h.window_ms === 'number' && h.window_ms > 0 ? h.window_ms : 600000;
    var start = now - windowMs;
    var x = function (t) { return Math.max(0, Math.min(GRAPH_W, (t - start) / windowMs * GRAPH_W)); };
    var samples = $.isArray(h.samples) ? h.samples : [];
    var spans = $.isArray(h.reconnects) ? h.reconnects : [];
    var top = 10;
    $.each(samples, function (_, p) {
      if ($.isArray(p) && typeof p[1] === 'number' && p[1] > top) {
        top = p[1];
      }
    });
    top *= 1.1;
    var svg = svgElement('svg', {
      'class': 'rtt-graph', width: GRAPH_W, height: GRAPH_H, viewBox: '0 0 ' + GRAPH_W + ' ' + GRAPH_H,
      role: 'img'
    });
    var resumed = 0;
    $.each(spans, function (_, r) {
      if (!isObject(r) || typeof r.from !== 'number') {
        return;
      }
      var to = typeof r.to === 'number' ? r.to : now;
      svg.appendChild(svgElement('rect', {
        'class': 'rtt-lost', x: x(r.from), y: 0, width: Math.max(1, x(to) - x(r.from)), height: GRAPH_H
      }));
      if (r.resumed === true) {
        resumed += 1;
        // On whole pixels, so the mark keeps its colour unblended.
        var at = Math.round(x(to));
        svg.appendChild(svgElement('line', {
          'class': 'rtt-reconnect', x1: at, y1: 0, x2: at, y2: GRAPH_H
        }));
      }
    });
    // A gap where the system gave no figure, not a line through it.
    var runs = [], run = [];
    $.each(samples, function (_, p) {
      if ($.isArray(p) && typeof p[0] === 'number' && typeof p[1] === 'number') {
        run.push(x(p[0]).toFixed(1) + ',' + (GRAPH_H - 1 - p[1] / top * (GRAPH_H - 2)).toFixed(1));
      } else if (run.length) {
        runs.push(run);
        run = [];
      }
    });
    if (run.length) {
      runs.push(run);
    }
    $.each(runs, function (_, r) {
      svg.appendChild(svgElement('polyline', { 'class': 'rtt-line', points: r.join(' ') }));
    });
    var label = 'Round-trip time over the last ' + Math.round(windowMs / 60000) + ' minutes, up to ' +
      Math.round(top / 1.1) + ' ms; ' + count(resumed, 'reconnect', 'reconnects');
    svg.setAttribute('aria-label', label);
    return svg;
  }

  function showStatus(reply) {
    var service = isObject(reply.service) ? reply.service : null;
    $('#status-service').text(service ? serviceWords(service) : '')
      .toggleClass('status-on', service !== null && service.reachable === true)
      .toggleClass('status-off', service !== null && service.reachable !== true);
    var lan = isObject(reply.lan_screen) ? reply.lan_screen : {};
    $('#status-lan').text(str(lan.message))
      .toggleClass('status-on', lan.listening === true)
      .toggleClass('status-off', lan.listening !== true);
    var a = isObject(reply.advertised) ? reply.advertised : null;
    $('#status-advert').text(a ? advertText(a) : '');
    $('#status-version').text(a ? str(a.version_note) : '');
    var list = $('#status-connections').empty();
    $.each($.isArray(reply.connections) ? reply.connections : [], function (_, c) {
      if (isObject(c)) {
        var item = $('<li class="status-connection"></li>').attr('data-state', str(c.state)).text(connectionText(c));
        var graph = c.state !== 'waiting' ? rttGraph(c, Date.now()) : null;
        if (graph) {
          item.append(graph);
        }
        list.append(item);
      }
    });
    $('#statusbox').show();
    announceChanges(reply);
  }

  function fetchStatus() {
    postJSON('status', {}, showStatus);
  }

  // --- the info row with the slots of the picked game --------------------

  // Only rows of the three lists: the slots page may hold tables of its own.
  var TBODIES = ['#public-tbody', '#autohost-tbody', '#others-tbody'];
  var GAME_ROWS = $.map(TBODIES, function (t) { return t + ' > tr.game'; }).join(', ');
  var INFO_ROWS = $.map(TBODIES, function (t) { return t + ' > tr.gameinfo'; }).join(', ');

  // The website's slots page is shown as markup, but only what a slots page
  // needs survives: nothing that runs (scripts, event handlers, javascript:
  // links), no forms or image maps, no style attributes that could lay a
  // fake form over the page, no data-* attributes (Bootstrap's data-api
  // turns some of them into markup on a click), no ids or names, which
  // could shadow the page's own elements, and no link targets: a link
  // would lead the window away from the page.
  var SLOTS_PAGE = {
    RETURN_DOM_FRAGMENT: true,
    ALLOWED_TAGS: [
      'table', 'caption', 'colgroup', 'col', 'thead', 'tbody', 'tfoot', 'tr', 'th', 'td',
      'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'p', 'br', 'hr', 'div', 'span', 'blockquote', 'pre',
      'ul', 'ol', 'li', 'dl', 'dt', 'dd',
      'b', 'strong', 'i', 'em', 'u', 's', 'strike', 'small', 'big', 'sub', 'sup', 'code', 'tt',
      'mark', 'abbr', 'del', 'ins', 'font', 'center',
      'a', 'img'
    ],
    // The slots' look: font's and the tables' presentational attributes,
    // which load nothing and, under the page's policy, run nothing.
    ALLOWED_ATTR: ['class', 'colspan', 'rowspan', 'src', 'alt', 'title',
      'color', 'size', 'face',
      'align', 'valign', 'width', 'bgcolor', 'border', 'cellpadding', 'cellspacing'],
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false
  };

  function looksLikeJSON(text, xhr) {
    var type = xhr.getResponseHeader('Content-Type') || '';
    if (/\bjson\b/i.test(type)) {
      return true;
    }
    try {
      return isObject(JSON.parse(text));
    } catch (e) {
      return false;
    }
  }

  function refreshInfoRow() {
    var row = $(INFO_ROWS).first();
    if (!row.length) {
      return;
    }
    var gameid = row.data('gameid');
    $.ajax({ type: 'POST', url: 'gameinfo', data: { gameid: gameid }, dataType: 'text' })
      .done(function (text, _, xhr) {
        // A reply that comes after the user picked another game is stale.
        if (!$.contains(document.documentElement, row[0])) {
          return;
        }
        var cell = row.children('td.gameinfo');
        cell.empty();
        if (looksLikeJSON(text, xhr)) {
          return;
        }
        cell[0].appendChild(DOMPurify.sanitize(text, SLOTS_PAGE));
      });
  }

  function pickGame(row) {
    $(GAME_ROWS).removeClass('selected');
    $(INFO_ROWS).remove();
    row.addClass('selected');
    post('show', { uid: row.data('uid') });
    var gameid = row.data('gameid');
    if (gameid !== undefined && gameid !== null && Number(gameid) !== 0) {
      var info = $('<tr class="gameinfo"><td class="gameinfo" colspan="5"></td></tr>');
      info.data('gameid', gameid);
      row.after(info);
      refreshInfoRow();
    }
  }

  // --- polling while somebody can see the page -----------------------------

  function hidden() {
    return document.visibilityState === 'hidden';
  }

  // Runs fn every intervalMs (and at once when atOnce) while the page is
  // shown. Players leave the window open behind the game for hours, where
  // nobody reads the lists: a hidden page asks nothing, and when it shows
  // again it asks at once and takes up its rhythm anew.
  function pollWhileShown(fn, intervalMs, atOnce) {
    var timer = null;
    function resume(now) {
      if (timer !== null || hidden()) {
        return;
      }
      if (now) {
        fn();
      }
      timer = setInterval(fn, intervalMs);
    }
    document.addEventListener('visibilitychange', function () {
      if (hidden()) {
        clearInterval(timer);
        timer = null;
      } else {
        resume(true);
      }
    });
    resume(atOnce);
  }

  // --- after login ---------------------------------------------------------

  var started = false;

  function startAfterLogin() {
    if (started) {
      return;
    }
    started = true;

    postJSON('version', {}, function (reply) {
      var box = $('#versiondiv');
      if (nonEmpty(reply.error)) {
        box.text('Error: ' + reply.error + '.').show();
      } else if (reply.up_to_date !== true) {
        box.text('A new version is available! Download it at ' + websiteBaseURL + '/orvalis').show();
        $('#downloadrow').show();
      }
    });
    postJSON('motd', {}, function (reply) {
      if (nonEmpty(reply.motd)) {
        $('#motddiv').text(reply.motd).show();
      }
    });
    postJSON('get-config', {}, function (reply) {
      if (reply.no_broadcast === true) {
        $('#cfgNoBroadcast').prop('checked', true);
      }
    });

    pollWhileShown(fetchGames, GAMES_INTERVAL_MS, true);
    pollWhileShown(refreshInfoRow, GAMEINFO_INTERVAL_MS, false);

    // The window stays on this page: the system's browser opens the
    // download page, and the client decides which address that is.
    $('#download_btn').on('click', function () {
      post('open-download', {});
    });

    $('#versiontext').text('Orvalis ' + ((window.orvalisConfig && window.orvalisConfig.version) || ''));
    $('#openlog_btn').on('click', openLogFolder);
    $('#copydiag_btn').on('click', copyDiagnostics);

    $('#cfgNoBroadcast').on('change', function () {
      post('set-config', { no_broadcast: this.checked ? 'yes' : '' });
    });

    $('#validate_btn').on('click', function () {
      $('#settingsinfo').hide();
      var field = $('#validate_key');
      var key = field.val();
      field.val('');
      $('#validateModal').modal('hide');
      postJSON('validate', { key: key }, function (reply) {
        if (nonEmpty(reply.error)) {
          showSettingsInfo(reply.error);
        } else {
          showSettingsInfo('Your validation request has been sent. If the key is correct, ' +
            'your Orvalis account is now validated with your account on the Zorvik Hall website.');
        }
      });
    });
  }

  // --- the remembered account ---------------------------------------------

  var rememberOffered = false;  // a secret store answers

  // The page shows what a click on Login shows, whether the player clicked
  // or the remembered password logged in.
  function onLoginReply(reply, sentAt) {
    emptyCredentials();
    if (nonEmpty(reply.error)) {
      showLoginErrorAgain(reply.error);
      showLoginHint(sentAt);
      $('#username').focus();
    } else {
      $('#step1').hide();
      $('#step2').show();
      startAfterLogin();
    }
  }

  // The box travels beside the form, whose fields stay the service's.
  function postLogin(path, fields, onReply) {
    var headers = rememberOffered && $('#remember').prop('checked') ? { 'X-Orvalis-Remember': '1' } : {};
    return $.ajax({ type: 'POST', url: path, data: fields, dataType: 'json', headers: headers })
      .done(function (reply) {
        if (isObject(reply)) {
          onReply(reply);
        }
      });
  }

  // Where the login form is shown at the start: the last account name
  // filled in, "Remember me" offered where a secret store answers (one line
  // says why not elsewhere), and with a password remembered the login made
  // at once; autoLogin false leaves that login out.
  function startAccountMemory(autoLogin) {
    postJSON('account-memory', {}, function (reply) {
      if (nonEmpty(reply.username) && $('#username').val() === '') {
        $('#username').val(reply.username);
      }
      if (reply.store === true) {
        rememberOffered = true;
        $('#remember').prop('checked', reply.remembered === true);
        $('#remember_row').show();
      } else {
        $('#remember_why').text('Remember me is not offered: no secret store answers (' + str(reply.store_error) + ').');
        $('#remember_why_row').show();
      }
      if (autoLogin !== false && rememberOffered && reply.remembered === true) {
        // Not a second login beside this one.
        var sentAt = Date.now();
        setLoginBusy(true);
        postLogin('login-remembered', {}, function (reply) { onLoginReply(reply, sentAt); })
          .always(function () { setLoginBusy(false); });
      }
    });
  }

  function forgetPassword() {
    postJSON('forget-password', {}, function (reply) {
      if (nonEmpty(reply.error)) {
        showSettingsInfo(reply.error);
      } else if (reply.forgotten === true) {
        showSettingsInfo('Your password is forgotten: Orvalis will not log in by itself at the next start.');
      } else {
        showSettingsInfo('No password was remembered.');
      }
    });
  }

  // Whichever way the page came to the lists.
  $(document).on('click', '#forget_btn', forgetPassword);

  // --- times: one format on the whole page -----------------------------------

  // The system's own way of telling the time (24 or 12 hours), for every
  // time the page shows.
  function clockText(ms) {
    return new Date(ms).toLocaleTimeString();
  }

  // A connection's state in words, its time in the page's own format: the
  // client's words carry the client's format.
  function stateWords(c) {
    if (typeof c.since === 'number') {
      if (c.state === 'reconnecting') {
        return 'reconnecting, attempt ' + str(c.attempt) + ' since ' + clockText(c.since);
      }
      if (c.state === 'ended') {
        return 'ended at ' + clockText(c.since) + ': ' + str(c.reason);
      }
    }
    return str(c.state_text);
  }

  // --- keys and screen readers -------------------------------------------------

  // One tab stop per table (the row last focused there, else the picked
  // row, else the first); the arrows, Home and End move between its game
  // rows, Enter and Space pick a row as a click does. The info row is a tab
  // stop of its own, right after: its slots are read there.
  var ROW_KEYS_SELECTOR = GAME_ROWS + ', ' + INFO_ROWS;

  // Only what differs is written: the lists are compared cell by cell, and
  // a row that does not change must not change at all.
  function setAttr(el, name, value) {
    if (el.getAttribute(name) !== value) {
      el.setAttribute(name, value);
    }
  }

  function slotsInWords(text) {
    var m = /^(\d+)\/(\d+)$/.exec(text);
    return m ? m[1] + ' of ' + m[2] + ' slots taken' : '';
  }

  // A row's name as a reader says it: "Alpha, Lab Alpha, map AlphaMap,
  // host HostAlpha, 4 of 10 slots taken".
  function rowName(row) {
    var cells = $.map(row.cells, function (td) { return td.textContent; });
    var parts = [cells[1], cells[0]];
    if (cells[2]) parts.push('map ' + cells[2]);
    if (cells[3]) parts.push('host ' + cells[3]);
    var slots = slotsInWords(cells[4] || '');
    if (slots) parts.push(slots);
    return $.grep(parts, function (p) { return !!p; }).join(', ');
  }

  // The names live outside the tables, so that a list refresh touches a
  // row only where its cells change.
  var labelCount = 0;
  function rowLabel(row) {
    var id = row.getAttribute('aria-labelledby');
    var label = id ? document.getElementById(id) : null;
    if (!label) {
      label = document.createElement('span');
      label.id = 'game-label-' + (++labelCount);
      document.getElementById('game-labels').appendChild(label);
      $(label).data('row', row);
      row.setAttribute('aria-labelledby', label.id);
    }
    return label;
  }

  function keepRowsUsable() {
    $.each(TBODIES, function (_, t) {
      var tbody = $(t);
      var rows = tbody.children('tr.game, tr.gameinfo');
      var current = tbody.data('current');
      if (!current || current.parentNode !== tbody[0] || !$(current).hasClass('game')) {
        current = tbody.children('tr.game.selected')[0] || tbody.children('tr.game')[0];
        tbody.data('current', current);
      }
      rows.each(function () {
        setAttr(this, 'tabindex', this === current || $(this).hasClass('gameinfo') ? '0' : '-1');
        if ($(this).hasClass('game')) {
          setAttr(this, 'aria-selected', $(this).hasClass('selected') ? 'true' : 'false');
          var label = rowLabel(this);
          var name = rowName(this);
          if (label.textContent !== name) {
            label.textContent = name;
          }
        }
      });
    });
    // The names of rows that went.
    $('#game-labels').children().each(function () {
      if (!$.contains(document.documentElement, $(this).data('row'))) {
        $(this).remove();
      }
    });
    fitMotd();
  }

  function focusRow(row) {
    if (!row) {
      return;
    }
    $(row).parent().data('current', row);
    keepRowsUsable();
    row.focus();
  }

  function onRowKey(e) {
    if (e.target !== this || e.altKey || e.ctrlKey || e.metaKey) {
      return;
    }
    var info = $(this).hasClass('gameinfo');
    // From the info row the keys go on from its game row.
    var from = info ? $(this).prevAll('tr.game')[0] : this;
    var rows = $(this).parent().children('tr.game');
    var at = rows.index(from);
    var to = null;
    switch (e.key) {
      case 'Enter':
      case ' ':
      case 'Spacebar':
        if (!info) {
          $(this).trigger('click');
          e.preventDefault();
        }
        return;
      case 'ArrowDown':
      case 'Down':
        to = rows[Math.min(at + 1, rows.length - 1)];
        break;
      case 'ArrowUp':
      case 'Up':
        to = info ? from : rows[Math.max(at - 1, 0)];
        break;
      case 'Home':
        to = rows[0];
        break;
      case 'End':
        to = rows[rows.length - 1];
        break;
      default:
        return;
    }
    // Nowhere to go: the key keeps its usual meaning (End scrolls to the
    // page's end).
    if (!to || to === this) {
      return;
    }
    focusRow(to);
    e.preventDefault();
  }

  var NARROW = '(max-width: 600px)';  // as in style.css

  // A long message of the day folds to a few lines on a narrow window, so
  // that the lists stay near the top; a button unfolds it.
  function fitMotd() {
    var box = document.getElementById('motddiv');
    var open = $(box).hasClass('motd-open');
    var needed = $(box).is(':visible') && window.matchMedia(NARROW).matches &&
      (open || box.scrollHeight > box.clientHeight + 1);
    $('#motd-toggle').toggleClass('start-hidden', !needed);
  }

  function toggleMotd() {
    var open = !$('#motddiv').hasClass('motd-open');
    $('#motddiv').toggleClass('motd-open', open);
    $('#motd-toggle').attr('aria-expanded', open ? 'true' : 'false')
      .text(open ? 'Show less' : 'Show the whole message');
    fitMotd();
  }

  // What the status box shows changes every second (the times, the RTT);
  // a reader hears only what the player would want to be told.
  var lastSeen = null;

  function statusFacts(reply) {
    var facts = { lan: null, service: null, connections: {} };
    if (isObject(reply.lan_screen)) {
      facts.lan = reply.lan_screen.listening === true;
    }
    if (isObject(reply.service) && typeof reply.service.reachable === 'boolean') {
      facts.service = reply.service.reachable;
    }
    $.each($.isArray(reply.connections) ? reply.connections : [], function (_, c) {
      if (isObject(c) && nonEmpty(c.game)) {
        facts.connections[c.game + ' (' + str(c.host) + ')'] = { game: c.game, state: str(c.state), reason: str(c.reason) };
      }
    });
    return facts;
  }

  var STATE_NEWS = {
    lobby: function (c) { return c.game + ': in the lobby'; },
    game: function (c) { return c.game + ': in the game'; },
    reconnecting: function (c) { return c.game + ': reconnecting'; },
    ended: function (c) { return c.game + ': ended' + (c.reason ? ', ' + c.reason : ''); }
  };

  function announceChanges(reply) {
    var now = statusFacts(reply);
    var before = lastSeen;
    lastSeen = now;
    if (!before) {
      return;  // what the box shows at first is no news
    }
    var news = [];
    if (now.lan !== null && before.lan !== null && now.lan !== before.lan) {
      news.push(now.lan ? ON_LAN_NEWS : OFF_LAN_NEWS);
    }
    if (now.service !== null && before.service !== null && now.service !== before.service) {
      news.push(now.service ? 'The game service can be reached again' : 'The game service cannot be reached');
    }
    $.each(now.connections, function (key, c) {
      var was = before.connections[key];
      if ((!was || was.state !== c.state) && STATE_NEWS[c.state]) {
        news.push(STATE_NEWS[c.state](c));
      }
    });
    if (news.length) {
      announce(news.join('. ') + '.');
    }
  }

  var ON_LAN_NEWS = 'Warcraft III is on the Local Area Network screen';
  var OFF_LAN_NEWS = 'Warcraft III left the Local Area Network screen';

  function announce(text) {
    var region = $('#status-announce');
    // Emptied first, so that the same news twice is said twice.
    region.text('');
    setTimeout(function () { region.text(text); }, 100);
  }

  function setUpKeysAndReaders() {
    $('body').append('<div id="game-labels" hidden></div>');
    $(document).on('keydown', ROW_KEYS_SELECTOR, onRowKey);
    $(document).on('focusin', GAME_ROWS, function () {
      var tbody = $(this).parent();
      if (tbody.data('current') !== this) {
        tbody.data('current', this);
        keepRowsUsable();
      }
    });
    // After the page's own click handler: the picked row, its info row.
    $(document).on('click', GAME_ROWS, keepRowsUsable);

    $('#validate_key').on('keydown', function (e) {
      if (e.key === 'Enter') {
        e.preventDefault();
        $('#validate_btn').trigger('click');
      }
    });

    $('<button type="button" class="btn btn-link start-hidden" id="motd-toggle" aria-controls="motddiv" ' +
      'aria-expanded="false">Show the whole message</button>').insertAfter('#motddiv').on('click', toggleMotd);
    $(window).on('resize', fitMotd);
  }

  // --- at load: a live session, another Orvalis -----------------------------

  // A page loaded anew while the client is logged in (a reload, a second
  // tab) opens at the lists with the live session: the login form again
  // would start a second Host. otherwise runs only when no session is live,
  // also when the question finds no answer; it is told whether another
  // Orvalis of this user runs.
  function resumeSession(otherwise) {
    $.ajax({ type: 'POST', url: 'session', data: {}, dataType: 'json' })
      .done(function (reply) {
        if (!isObject(reply)) {
          otherwise(false);
          return;
        }
        showRunning(reply.other);
        if (reply.logged_in === true) {
          $('#step1').hide();
          $('#step2').show();
          startAfterLogin();
          return;
        }
        otherwise(isObject(reply.other));
      })
      .fail(function () { otherwise(false); });
  }

  // Another Orvalis of this user runs: running both shows every game twice.
  function showRunning(other) {
    if (!isObject(other)) {
      return;
    }
    $('#running-notice').text(str(other.notice));
    $('#running').show();
  }

  // --- page load -------------------------------------------------------------

  $(function () {
    $('#username').focus();

    $('#login_form').on('submit', function (e) {
      e.preventDefault();
      if (loginBusy) {
        return;
      }
      var sentAt = Date.now();
      setLoginBusy(true);
      postLogin('login', credentials(), function (reply) { onLoginReply(reply, sentAt); })
        .always(function () { setLoginBusy(false); });
    });

    $('#signup_btn').on('click', function (e) {
      e.preventDefault();
      if (loginBusy) {
        return;
      }
      var sentAt = Date.now();
      setLoginBusy(true);
      postJSON('signup', credentials(), function (reply) {
        emptyCredentials();
        if (nonEmpty(reply.error)) {
          showLoginErrorAgain(reply.error);
          showLoginHint(sentAt);
        } else {
          showLoginMessage('Your account has been created. You can now login below.');
        }
        $('#username').focus();
      }).always(function () { setLoginBusy(false); });
    });

    // keydown sees the field before the key takes effect: the first
    // character typed into an empty field leaves the boxes up.
    $('#username').on('keydown', function () {
      if ($(this).val().length >= 1) {
        showLoginError('');
        showLoginMessage('');
      }
    });

    // Enter in the key field must not reload the page.
    $('#validate_form').on('submit', function (e) { e.preventDefault(); });

    $(document).on('click', GAME_ROWS, function () {
      pickGame($(this));
    });
    // The slots page is for reading only: its links lead nowhere in here,
    // by any button (a middle click opens a link without a click event).
    $(document).on('click', 'tr.gameinfo a', function (e) { e.preventDefault(); });
    $(document).on('auxclick', 'tr.gameinfo', function (e) { e.preventDefault(); });
    $(document).on('mousedown mouseup', 'tr.gameinfo', function (e) {
      if (e.which === 2) {
        e.preventDefault();
      }
    });
    $(document).on('submit', 'tr.gameinfo form', function (e) { e.preventDefault(); });

    setUpKeysAndReaders();
    $('#show_running_btn').on('click', function () {
      postJSON('show-running', {}, function (reply) {
        showBox($('#running-error'), reply.error);
      });
    });
    $('#close_this_btn').on('click', function () {
      post('close');
    });

    // Before any other start: a live session opens at the lists. Only
    // without one the remembered account is filled in, and it logs in by
    // itself only in the first Orvalis: in a second, that login would show
    // every game twice.
    resumeSession(function (otherRuns) { startAccountMemory(!otherRuns); });
  });
}(jQuery));
