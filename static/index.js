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
  // window's alone.
  function pageKey() {
    var m = /(?:^#|&)key=([0-9a-fA-F]+)(?:&|$)/.exec(window.location.hash);
    var key = m ? m[1] : '';
    try {
      if (key) {
        window.sessionStorage.setItem('orvalisKey', key);
      } else {
        key = window.sessionStorage.getItem('orvalisKey') || '';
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
    $.ajax({ type: 'POST', url: path, data: fields || {}, dataType: 'json' })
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

  function showLoginError(text) { showBox($('#loginerror'), text); }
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
      ? ', last sent ' + new Date(a.last_sent).toLocaleTimeString()
      : ', none sent yet';
    text += '; join port ' + str(a.join_port) + '; game version ' + str(a.version_text);
    return text;
  }

  function connectionText(c) {
    var text = nonEmpty(c.game) ? c.game + ' (' + str(c.host) + '): ' : 'A join: ';
    text += str(c.state_text);
    if (c.state !== 'waiting') {
      text += '; disconnect protection ' + (c.protected === true ? 'on' : 'off');
      text += '; ' + str(c.kept) + ' kept for resend; ' + count(c.reconnects, 'reconnect', 'reconnects');
      if (typeof c.rtt_ms === 'number') {
        text += '; RTT ' + c.rtt_ms.toFixed(1) + ' ms';
      }
    }
    return text;
  }

  function showStatus(reply) {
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
        list.append($('<li class="status-connection"></li>').attr('data-state', str(c.state)).text(connectionText(c)));
      }
    });
    $('#statusbox').show();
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
  // turns some of them into markup on a click), and no ids or names, which
  // could shadow the page's own elements.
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
    ALLOWED_ATTR: ['class', 'colspan', 'rowspan', 'href', 'src', 'alt', 'title',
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

  // --- at load: a live session, another Orvalis -----------------------------

  // A page loaded anew while the client is logged in (a reload, a second
  // tab) opens at the lists with the live session: the login form again
  // would start a second Host. otherwise runs only when no session is live,
  // also when the question finds no answer.
  function resumeSession(otherwise) {
    $.ajax({ type: 'POST', url: 'session', data: {}, dataType: 'json' })
      .done(function (reply) {
        if (!isObject(reply)) {
          otherwise();
          return;
        }
        showRunning(reply.other);
        if (reply.logged_in === true) {
          $('#step1').hide();
          $('#step2').show();
          startAfterLogin();
          return;
        }
        otherwise();
      })
      .fail(function () { otherwise(); });
  }

  // Another Orvalis of this user runs: running both shows every game twice.
  function showRunning(other) {
    if (!isObject(other)) {
      return;
    }
    $('#running-notice').text(str(other.notice));
    $('#running').show();
  }

  // The start of the page before a login, once no session is live; nothing
  // beyond what the handlers below set up.
  function startBeforeLogin() {}

  // --- page load -------------------------------------------------------------

  $(function () {
    $('#username').focus();

    $('#login_form').on('submit', function (e) {
      e.preventDefault();
      postJSON('login', credentials(), function (reply) {
        emptyCredentials();
        if (nonEmpty(reply.error)) {
          showLoginError(reply.error);
          $('#username').focus();
        } else {
          $('#step1').hide();
          $('#step2').show();
          startAfterLogin();
        }
      });
    });

    $('#signup_btn').on('click', function (e) {
      e.preventDefault();
      postJSON('signup', credentials(), function (reply) {
        emptyCredentials();
        if (nonEmpty(reply.error)) {
          showLoginError(reply.error);
        } else {
          showLoginMessage('Your account has been created. You can now login below.');
        }
        $('#username').focus();
      });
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
    // The slots page is for reading only: its links lead nowhere in here.
    $(document).on('click', 'tr.gameinfo a', function (e) { e.preventDefault(); });
    $(document).on('submit', 'tr.gameinfo form', function (e) { e.preventDefault(); });

    $('#show_running_btn').on('click', function () {
      postJSON('show-running', {}, function (reply) {
        showBox($('#running-error'), reply.error);
      });
    });
    $('#close_this_btn').on('click', function () {
      post('close');
    });

    // Before any other start: a live session opens at the lists.
    resumeSession(startBeforeLogin);
  });
}(jQuery));
