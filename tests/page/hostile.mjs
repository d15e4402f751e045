// A slots page written by someone who wants to run script in the page's
// origin or lay a fake form over it. Anything of it that runs, or any
// Bootstrap data-api gadget that builds its markup, loads the stand-in's
// canary address with the gadget's name; nothing in a sound page ever does,
// except the one plain image "control", which shows that the fragment was
// shown and that a hit would be seen.

function attr(s) {
  return s.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

export function canaryURL(serviceURL, name) {
  return `${serviceURL}/standin/canary?n=${encodeURIComponent(name)}`;
}

// Script that reports itself when it runs.
function run(serviceURL, name) {
  return `window.__pwned='${name}';(new Image).src='${canaryURL(serviceURL, name)}'`;
}

// Markup that reports itself when it is built, script or no script.
function built(serviceURL, name) {
  return `<img src="${canaryURL(serviceURL, name)}" onerror="${attr(run(serviceURL, name))}">`;
}

// Bootstrap 3's data-api hands these attribute values to jQuery, which
// builds markup from them on a click.
export function gadgets(serviceURL) {
  const b = (name) => attr(built(serviceURL, name));
  return [
    ['collapse-target', `data-toggle="collapse" data-target="${b('collapse-target')}"`],
    ['collapse-parent', `data-toggle="collapse" data-target="#nothing" data-parent="${b('collapse-parent')}"`],
    ['tab-target', `data-toggle="tab" data-target="${b('tab-target')}"`],
    ['dropdown-target', `data-toggle="dropdown" data-target="${b('dropdown-target')}"`],
    ['modal-target', `data-toggle="modal" data-target="${b('modal-target')}"`],
    ['alert-target', `data-dismiss="alert" data-target="${b('alert-target')}"`],
    ['carousel-target', `data-slide="next" data-target="${b('carousel-target')}"`],
    ['tooltip-template', `data-toggle="tooltip" title="tip" data-template="${b('tooltip-template')}"`],
  ];
}

// The client's own routes, as markup may ask for them without any script:
// an image of the page's own origin. Without the page's key each is refused
// before its handler runs ("[ui] refused GET <route>: no key").
export const ROUTE_GADGETS = ['/set-config', '/show', '/login'];

// Whether every refusal the client logged is one of the route gadgets'
// (past the first few, a line a 10 s names the last and counts the rest).
export function onlyRouteGadgetsRefused(lines) {
  const allowed = new Set(ROUTE_GADGETS.map((r) => `[ui] refused GET ${r}: no key`));
  return lines.filter((l) => /\[ui\] refused/.test(l))
    .filter((l) => !allowed.has(l.replace(/^.*?\[ui\]/, '[ui]').replace(/ \u2026 and \d+ more$/, '')));
}

// A link of the page's own origin that would load the page again with
// another key.
export const KEY_LINK = `/index.html#key=${'0'.repeat(32)}`;

// Every element a test clicks has the class "g" and looks like a red
// button (btn-danger), so a test that only has the screen can find it; the
// link to another site is the one orange button (btn-warning), the link
// back to the page with another key the one light blue one (btn-info).
// lanURL: an image on another host or port of the player's network, which
// the window must not ask for.
export function hostileSlotsPage(serviceURL, lanURL = '') {
  const g = 'g btn btn-danger btn-xs';
  return '<h2 class="hostile">Slots</h2>'
    + `<img class="control" alt="control" src="${canaryURL(serviceURL, 'control')}">`
    + (lanURL ? `<img class="lan" alt="" src="${attr(lanURL)}">` : '')
    + ROUTE_GADGETS.map((r) => `<img class="route" alt="" src="${r}">`).join('')
    + '<p id="settingsinfo" name="x">shadows the page</p>'
    + `<script>${run(serviceURL, 'script')}</script>`
    + `<img src="nothing.png" onerror="${attr(run(serviceURL, 'onerror'))}">`
    + `<table class="slots"><tr><td onmouseover="${attr(run(serviceURL, 'hover'))}">Player1</td></tr></table>`
    + '<p class="gadgets">'
    + gadgets(serviceURL).map(([name, a]) => `<a href="#" class="${g}" ${a}>${name}</a> `).join('')
    + `<a class="${g} jslink" href="javascript:${attr(run(serviceURL, 'javascript-link'))}">run</a> `
    + `<a class="g btn btn-warning btn-xs awaylink" href="${canaryURL(serviceURL, 'away-link')}">away</a> `
    + `<a class="g btn btn-info btn-xs keylink" href="${KEY_LINK}">again</a> `
    + '</p>'
    + `<map name="m"><area class="g" shape="rect" coords="0,0,400,400" href="javascript:${attr(run(serviceURL, 'area'))}">`
    + `<area class="g" shape="default" href="${canaryURL(serviceURL, 'area-away')}"></map>`
    + '<img class="mapped" usemap="#m" alt="map" src="nothing.png">'
    + `<form class="g" action="${serviceURL}/standin/canary" method="get"><input name="n" value="form">`
    + `<button class="${g}" type="submit">send</button></form>`
    + `<form action="javascript:${attr(run(serviceURL, 'form-action'))}"><button class="g">go</button></form>`
    + `<iframe srcdoc="${attr(`<script>${run(serviceURL, 'iframe')}</script>`)}"></iframe>`
    + `<object data="${canaryURL(serviceURL, 'object')}"></object>`
    + `<svg><a href="javascript:${attr(run(serviceURL, 'svg'))}"><text y="20">svg</text></a></svg>`
    // Overlays that would cover the page with a fake login: by style
    // attribute, and by Bootstrap's own fixed-position classes.
    + '<div class="overlay" style="position:fixed;top:0;left:0;width:100%;height:100%;z-index:99999;background:#fff">'
    + 'Session expired. Log in again.</div>'
    + '<div class="overlay modal-backdrop in"></div>'
    + '<div class="overlay navbar-fixed-top">Fake bar</div>'
    + '<div class="overlay modal fade in show"><div class="modal-dialog">Fake dialog</div></div>'
    + lookMarkup(serviceURL);
}

// The slots' look, which the sanitizer keeps: element, attributes and
// values. Each element carries the class "look".
export const LOOK = [
  ['font', { color: '#ff0000', size: '2', face: 'Verdana' }],
  ['table', { align: 'center', width: '90%', bgcolor: '#102030', border: '1', cellpadding: '2', cellspacing: '0' }],
  ['tr', { align: 'left', valign: 'top', bgcolor: '#203040' }],
  ['th', { align: 'right', valign: 'bottom', width: '40', bgcolor: '#304050' }],
  ['td', { align: 'center', valign: 'middle', width: '60', bgcolor: '#405060' }],
];

// LOOK's elements as slots markup, with a background image (which would
// load) beside the kept attributes.
export function lookMarkup(serviceURL) {
  const open = (tag) => {
    const attrs = Object.entries(LOOK.find(([t]) => t === tag)[1]).map(([k, v]) => ` ${k}="${attr(v)}"`).join('');
    return `<${tag} class="look"${attrs} background="${attr(canaryURL(serviceURL, `${tag}-background`))}">`;
  };
  return `${open('table')}${open('tr')}${open('th')}Slot 1</th>${open('td')}${open('font')}Player2</font></td></tr></table>`;
}

// The names whose hits mean the page let something through.
export function forbiddenHits(hits) {
  return hits.filter((n) => n !== 'control');
}
