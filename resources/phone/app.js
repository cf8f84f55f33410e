// The phone's page: greets the computer, offers it files and text, and shows what it sent to the phone.
// Every request goes to a relative URL, so it stays under the link's own path.
"use strict";

const config = JSON.parse(document.getElementById("config").textContent || "{}");
const $ = (id) => document.getElementById(id);

const POLL_PAUSE_MS = 5000;
const UPLOADS_AT_ONCE = 2;
const SEEN_KEPT = 500;
const DOWNLOAD_GAP_MS = 600;
// The computer keeps a text's first this many characters: no more is sent, so that a long text never
// passes what an offer may carry.
const TEXT_KEPT = 100000;

// The page's text for `key`, its "{name}" places filled from `values`, then from the configuration.
function t(key, values = {}) {
  let text = (config.t && config.t[`phone.page.${key}`]) || key;
  for (const source of [values, { pet: config.pet || "" }]) {
    for (const [name, value] of Object.entries(source)) text = text.split(`{${name}}`).join(String(value));
  }
  return text;
}

const ua = navigator.userAgent || "";
const isIos = /iPhone|iPad|iPod/.test(ua) || (/Macintosh/.test(ua) && navigator.maxTouchPoints > 1);

function randomChunk() {
  const bytes = new Uint32Array(2);
  crypto.getRandomValues(bytes);
  return (bytes[0].toString(36) + bytes[1].toString(36)).slice(0, 8);
}

function deviceName() {
  if (/iPad/.test(ua) || (/Macintosh/.test(ua) && navigator.maxTouchPoints > 1)) return "iPad";
  if (/iPhone|iPod/.test(ua)) return "iPhone";
  if (/HarmonyOS|OpenHarmony/i.test(ua)) return t("harmony");
  const model = /Android[^;)]*;\s*([^;)]+?)(?:\s+Build\/[^;)]*)?[;)]/.exec(ua);
  if (model && model[1].trim().length > 2 && model[1].trim() !== "K") return model[1].trim();
  if (/Android/i.test(ua)) return t("android");
  return t("aPhone");
}

function deviceId() {
  try {
    let id = localStorage.getItem("quimbly-device");
    if (!id) {
      id = [randomChunk(), randomChunk(), randomChunk(), randomChunk()].join("");
      localStorage.setItem("quimbly-device", id);
    }
    return id;
  } catch {
    return `anon-${randomChunk()}`;
  }
}

const device = { id: deviceId(), name: deviceName() };

// What the computer gave this phone when the user trusted it: its offers bring it, so that the
// computer takes them without asking. Only this page keeps it.
const SECRET_KEY = "quimbly-secret";

function secret() {
  try {
    return localStorage.getItem(SECRET_KEY) || undefined;
  } catch {
    return undefined;
  }
}

function keepSecret(value) {
  if (typeof value !== "string" || value === "") return;
  try {
    localStorage.setItem(SECRET_KEY, value);
  } catch {
    // Asked again next time.
  }
}

function readSeen() {
  try {
    const list = JSON.parse(localStorage.getItem("quimbly-seen") || "[]");
    return Array.isArray(list) ? list : [];
  } catch {
    return [];
  }
}
function keepSeen(list) {
  try {
    localStorage.setItem("quimbly-seen", JSON.stringify(list.slice(-SEEN_KEPT)));
  } catch {
    // Storage refused: items count as new again next time.
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- Notices ---------------------------------------------------------------------------------------

let noticeTimer = 0;
function notice(text, tone = "", retry = false) {
  const box = $("notice");
  clearTimeout(noticeTimer);
  $("notice-text").textContent = text;
  $("retry").hidden = !retry;
  box.className = `notice ${tone}`;
  box.hidden = !text;
  if (text && tone === "good") noticeTimer = setTimeout(() => (box.hidden = true), 4000);
}

let offline = false;
function setOffline(on) {
  $("link-state").textContent = on ? t("offline") : t("online");
  if (on === offline) return;
  offline = on;
  document.body.classList.toggle("offline", on);
  if (on) notice(t("offline"), "bad", true);
  else if ($("notice-text").textContent === t("offline")) notice("");
}

// ---- Greeting --------------------------------------------------------------------------------------

function greet() {
  document.title = t("title");
  $("hello").textContent = t("greeting");
  $("intro").textContent = t("subtitle");
  $("link-state").textContent = t("online");
  $("pick-photos-label").textContent = t("pickPhotos");
  $("pick-files-label").textContent = t("pickFiles");
  $("cancel").textContent = t("cancel");
  $("send").textContent = t("send");
  $("retry").textContent = t("retry");
  $("send-text").textContent = t("sendText");
  $("text").placeholder = t("textPlaceholder");
  $("from-computer").textContent = t("deskTitle");
  $("empty").textContent = t("deskEmpty");
  $("download-all").textContent = t("downloadAll");
  $("avatar-letter").textContent = (config.pet || "?").trim().charAt(0).toUpperCase();
  const avatar = $("avatar");
  const shown = () => avatar.parentElement.classList.add("has-picture");
  if (avatar.complete && avatar.naturalWidth > 0) shown();
  avatar.addEventListener("load", shown);
  // A trusted phone greets with its secret, so that only it moves its "last seen".
  fetch("hello", { method: "POST", body: JSON.stringify({ device, secret: secret() }) }).catch(() => {});
}

// ---- Sending ---------------------------------------------------------------------------------------

let sending = false;
function busy(on) {
  sending = on;
  for (const id of ["send-text", "send", "cancel", "files", "photos"]) $(id).disabled = on;
  $("pick-files").classList.toggle("disabled", on);
  $("pick-photos").classList.toggle("disabled", on);
}

let chosen = [];
function choose(files) {
  chosen = files;
  $("chosen").hidden = files.length === 0;
  // One file is named; several are counted and listed, each by its whole name.
  const items = (files.length > 1 ? files : []).map((file) => {
    const item = document.createElement("li");
    item.textContent = file.name;
    item.dir = "auto";
    return item;
  });
  $("chosen-names").replaceChildren(...items);
  $("chosen-count").textContent = files.length === 1 ? t("selectedOne", { name: files[0].name }) : t("selected", { count: files.length });
}

function progress(done, total) {
  $("progress").hidden = total === 0;
  $("bar").style.width = total ? `${Math.round((done / total) * 100)}%` : "0";
}

async function offer(files, text) {
  if (text.length > TEXT_KEPT) text = Array.from(text).slice(0, TEXT_KEPT).join("");
  let answer;
  try {
    const response = await fetch("offer", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ device, files: files.map((f) => ({ name: f.name, size: f.size })), text, secret: secret() }),
    });
    answer = await response.json().catch(() => ({}));
    if (!response.ok) {
      notice(answer.error || t("offline"), "bad");
      return false;
    }
  } catch {
    setOffline(true);
    return false;
  }
  let status = answer.status;
  // Why the computer could not save the text, when it could not (said with the answer).
  let unsaved = typeof answer.error === "string" ? answer.error : "";
  if (status === "pending") notice(t("waiting"));
  if (status === "accepted" && files.length > 0) notice(t("accepted"));
  while (status === "pending") {
    try {
      const response = await fetch(`offer/${encodeURIComponent(answer.id)}`, { cache: "no-store" });
      if (!response.ok) {
        notice(t("rejected"), "bad");
        return false;
      }
      const polled = await response.json();
      status = polled.status;
      if (typeof polled.error === "string") unsaved = polled.error;
      keepSecret(polled.secret);
      if (status === "accepted" && files.length > 0) notice(t("accepted"));
    } catch {
      setOffline(true);
      await sleep(POLL_PAUSE_MS);
    }
  }
  if (status === "rejected") {
    notice(t("rejected"), "bad");
    return false;
  }
  // The text stays in its box when it was not saved, so that it can be sent again.
  if (files.length === 0) {
    notice(unsaved || t("sent"), unsaved ? "bad" : "good");
    return !unsaved;
  }
  const uploaded = await upload(answer.id, files);
  if (unsaved) notice(unsaved, "bad");
  return uploaded && !unsaved;
}

async function upload(id, files) {
  let next = 0;
  let done = 0;
  let good = 0;
  let why = ""; // the computer's reason for the last file it refused, when it gave one
  progress(0, files.length);
  notice(t("uploading", { done: 1, total: files.length }));
  const worker = async () => {
    while (next < files.length) {
      const index = next++;
      try {
        const response = await fetch(`file/${encodeURIComponent(id)}/${index}`, { method: "PUT", body: files[index] });
        if (response.status === 200) good++;
        else why = (await response.json().catch(() => ({}))).error || why;
      } catch {
        // Counted as not sent.
      }
      done++;
      progress(done, files.length);
      if (done < files.length) notice(t("uploading", { done: done + 1, total: files.length }));
    }
  };
  await Promise.all(Array.from({ length: Math.min(UPLOADS_AT_ONCE, files.length) }, worker));
  setTimeout(() => progress(0, 0), 800);
  notice(good === files.length ? t("sent") : why || t("failed"), good === files.length ? "good" : "bad");
  return good === files.length;
}

function wireSending() {
  for (const id of ["files", "photos"]) {
    $(id).addEventListener("change", (event) => {
      const files = Array.from(event.target.files || []);
      event.target.value = "";
      if (files.length > 0 && !sending) choose(files);
    });
  }
  $("cancel").addEventListener("click", () => choose([]));
  $("send").addEventListener("click", async () => {
    if (chosen.length === 0 || sending) return;
    busy(true);
    try {
      if (await offer(chosen, "")) choose([]);
    } finally {
      busy(false);
    }
  });
  $("retry").addEventListener("click", () => {
    notice("");
    poll();
  });
  $("text-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const text = $("text").value;
    if (text.trim() === "" || sending) return;
    busy(true);
    try {
      if (await offer([], text)) $("text").value = "";
    } finally {
      busy(false);
    }
  });
}

// ---- The desk: what the computer sent --------------------------------------------------------------

const dateLocale = config.dateLocale || (config.lang === "en" ? "en" : "zh-CN");
const dayFormat = new Intl.DateTimeFormat(dateLocale, { weekday: "short", month: "short", day: "numeric" });
const timeFormat = new Intl.DateTimeFormat(dateLocale, { hour: "2-digit", minute: "2-digit" });

function dayName(at) {
  const start = (time) => new Date(new Date(time).toDateString()).getTime();
  const days = Math.round((start(Date.now()) - start(at)) / 86400000);
  if (days === 0) return t("today");
  if (days === 1) return t("yesterday");
  return dayFormat.format(new Date(at));
}

function size(bytes) {
  const units = ["B", "KB", "MB", "GB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value < 10 && unit > 0 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
}

function isPicture(item) {
  return typeof item.type === "string" && /^image\/(png|jpeg|gif|webp)$/.test(item.type);
}

function fileLink(item, view = false) {
  return `desk/${encodeURIComponent(item.id)}${view ? "?view=1" : ""}`;
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

async function copyText(text, button) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const area = element("textarea");
    area.value = text;
    document.body.appendChild(area);
    area.select();
    const copied = document.execCommand("copy");
    area.remove();
    if (!copied) return notice(t("copyFailed"), "bad");
  }
  button.textContent = t("copied");
  setTimeout(() => (button.textContent = t("copy")), 1500);
}

function itemRow(item, fresh) {
  const row = element("div", "item");
  const thumb = element("div", "thumb");
  const body = element("div", "item-body");
  const meta = element("div", "item-meta", timeFormat.format(new Date(item.at)));
  let action;
  if (typeof item.text === "string") {
    thumb.textContent = "✎";
    body.appendChild(element("div", "item-name", t("textItem")));
    body.appendChild(element("div", "item-text", item.text));
    action = element("button", "button small", t("copy"));
    action.type = "button";
    action.addEventListener("click", () => copyText(item.text, action));
  } else {
    if (isPicture(item)) {
      const img = element("img");
      img.loading = "lazy";
      img.alt = "";
      img.src = fileLink(item, true);
      thumb.appendChild(img);
    } else {
      thumb.textContent = "📄";
    }
    const name = element("div", "item-name", item.name);
    body.appendChild(name);
    meta.textContent += ` · ${size(item.size || 0)}`;
    if (isPicture(item)) {
      action = element("a", "button small", t("open"));
      action.href = fileLink(item, true);
      action.target = "_blank";
      action.rel = "noopener";
    } else {
      action = element("a", "button small", t("download"));
      action.href = fileLink(item);
      action.setAttribute("download", item.name || "");
    }
  }
  if (fresh) body.firstChild.appendChild(element("span", "badge", t("deskNew")));
  body.appendChild(meta);
  row.append(thumb, body, action);
  return row;
}

let shownItems = [];
function render(items) {
  shownItems = items;
  const seen = readSeen();
  const fresh = items.filter((item) => !seen.includes(item.id));
  const days = $("days");
  days.replaceChildren();
  $("empty").hidden = items.length > 0;
  const byDay = new Map();
  for (const item of [...items].sort((a, b) => b.at - a.at)) {
    const day = dayName(item.at);
    if (!byDay.has(day)) byDay.set(day, []);
    byDay.get(day).push(item);
  }
  for (const [day, list] of byDay) {
    const block = element("div", "day");
    block.appendChild(element("h3", "day-title", day));
    for (const item of list) block.appendChild(itemRow(item, fresh.includes(item)));
    days.appendChild(block);
  }
  const files = items.filter((item) => typeof item.text !== "string");
  $("download-all").hidden = files.length < 2;
  if (fresh.length > 0 && seen.length > 0) notice(t("deskArrived", { count: fresh.length }), "good");
  keepSeen([...seen.filter((id) => items.some((item) => item.id === id)), ...fresh.map((item) => item.id)]);
}

async function downloadAll() {
  const files = shownItems.filter((item) => typeof item.text !== "string");
  if (isIos) {
    window.location.href = `desk/all.zip?ids=${files.map((f) => encodeURIComponent(f.id)).join(",")}`;
    return;
  }
  let done = 0;
  for (const item of files) {
    notice(t("downloadingAll", { done: ++done, total: files.length }));
    const link = element("a");
    link.href = fileLink(item);
    link.setAttribute("download", item.name || "");
    document.body.appendChild(link);
    link.click();
    link.remove();
    await sleep(DOWNLOAD_GAP_MS);
  }
  notice("");
}

// ---- The long poll ---------------------------------------------------------------------------------

let version = null;
let polling = false;
async function poll() {
  if (polling) return;
  polling = true;
  try {
    while (!document.hidden) {
      try {
        const response = await fetch(version === null ? "desk" : `desk?v=${version}`, { cache: "no-store" });
        if (!response.ok) throw new Error("refused");
        const desk = await response.json();
        setOffline(false);
        const changed = version === null || desk.version !== version;
        version = desk.version;
        if (changed) render(Array.isArray(desk.items) ? desk.items : []);
      } catch (error) {
        if (!(error instanceof Error && error.message === "refused")) setOffline(true);
        await sleep(POLL_PAUSE_MS);
      }
    }
  } finally {
    polling = false;
  }
}

document.addEventListener("visibilitychange", () => {
  if (!document.hidden) poll();
});

greet();
wireSending();
$("download-all").addEventListener("click", downloadAll);
render([]);
poll();
