// End to end in a real browser: the Quimbly window's document library against `quimbly --headless`.
//
// The test makes its documents itself: a PDF written by hand with real text (and one whose page has
// only a drawing, as a scan has only pictures), a Word document zipped with a deflated
// word/document.xml, an HTML page with a script that must not run and a picture that must not load, a
// Markdown file long enough for three sections, a text file of nothing but spaces and a .docx that is
// no ZIP. The desktop's file dialog is played through the stand-in dialogs' script. The page reads each
// file through the core, takes its text and imports it; the test then finds a sentence of each in the
// library's own index (its full-text table, read with the sqlite3 program) and checks what the page
// shows: each file's progress or refusal, the list with its section counts, a note edited in place, a
// name imported twice (kept both, then replaced), a document replaced from its list entry with its note
// kept, and a removal after its confirmation.
//
// Usage: node library_page.test.mjs <path to quimbly>
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { crc32, deflateRawSync } from "node:zlib";
import { fail, windowAsks, withQuimbly } from "./harness.mjs";

const locales = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "apps", "shared", "locales");
const en = JSON.parse(readFileSync(join(locales, "en.json"), "utf8"));

// ---- The documents ----------------------------------------------------------------------------------

// A one-page PDF whose content stream is `content`, with the standard font Helvetica as F1.
function pdf(content) {
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
  ];
  let out = "%PDF-1.4\n";
  const offsets = objects.map((body, i) => {
    const at = out.length;
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return at;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const at of offsets) out += `${String(at).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, "latin1");
}

// A ZIP archive of `files` ({name: text}), each deflated.
function zip(files) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of Object.entries(files)) {
    const data = Buffer.from(text, "utf8");
    const packed = deflateRawSync(data);
    const nameBytes = Buffer.from(name, "utf8");
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(8, 8);
    local.writeUInt32LE(crc32(data), 14);
    local.writeUInt32LE(packed.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(8, 10);
    central.writeUInt32LE(crc32(data), 16);
    central.writeUInt32LE(packed.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, packed);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + packed.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(centrals.length / 2, 8);
  end.writeUInt16LE(centrals.length / 2, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

// A Word document of `body` (the XML inside w:body).
const docx = (body) =>
  zip({
    "[Content_Types].xml": '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>',
    "word/document.xml": `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>${body}</w:body></w:document>`,
  });

const PDF_SENTENCE = "The tangerine orchard opens at nine.";
const DOCX_SENTENCE = "The harbour ferry leaves at dawn.";
const HTML_SENTENCE = "The lighthouse trail starts behind the bakery.";
const MD_SENTENCE = "The copper kettle sits on the top shelf.";
const MARKDOWN = `# Reading list\n\n${MD_SENTENCE} Café au lait 🍵.\n\n${"Filler words for a long list. ".repeat(80)}\n`;

// name -> [bytes, the text the library must hold (null: refused), the sentence the index must find, the page's word]
const DOCUMENTS = [
  {
    name: "plan.pdf",
    bytes: pdf(`BT /F1 14 Tf 72 720 Td 18 TL (Quarterly plan) Tj T* (${PDF_SENTENCE}) Tj ET`),
    text: `Quarterly plan\n${PDF_SENTENCE}`,
    sentence: PDF_SENTENCE,
  },
  {
    name: "brief.docx",
    bytes: docx(
      "<w:p><w:r><w:t>Project brief</w:t></w:r></w:p>" +
        `<w:p><w:r><w:t xml:space="preserve">The harbour ferry </w:t></w:r><w:r><w:t>leaves at dawn.</w:t></w:r></w:p>` +
        "<w:p><w:r><w:t>Owner</w:t><w:tab/><w:t>Mika</w:t><w:br/><w:t>Due</w:t><w:tab/><w:t>Friday</w:t></w:r></w:p>" +
        "<w:p><w:del><w:r><w:delText>struck out</w:delText></w:r></w:del></w:p>",
    ),
    text: `Project brief\n${DOCX_SENTENCE}\nOwner\tMika\nDue\tFriday`,
    sentence: DOCX_SENTENCE,
  },
  {
    name: "Trip.HTML",
    bytes: Buffer.from(
      "<!doctype html><html><head><title>Trip notes</title><style>p { color: red }</style>" +
        '<script>document.title = "SCRIPT RAN"; fetch("http://127.0.0.1:9/script");</script></head>' +
        "<body><h1>Lighthouse walk</h1><p>The   lighthouse\n trail starts behind the bakery.</p>" +
        '<img src="http://127.0.0.1:9/picture.png" alt="a picture">' +
        "<ul><li>Bring water</li><li>Bring a map</li></ul><script>SCRIPT_TEXT()</script></body></html>",
    ),
    text: `Trip notes\nLighthouse walk\n${HTML_SENTENCE}\nBring water\nBring a map`,
    sentence: HTML_SENTENCE,
  },
  { name: "reading-list.md", bytes: Buffer.from(MARKDOWN), text: MARKDOWN, sentence: MD_SENTENCE, sections: 3 },
  { name: "scan.pdf", bytes: pdf("0 0 1 rg 72 72 300 300 re f"), refused: en["library.pdfImages"] },
  { name: "blank.txt", bytes: Buffer.from(" \n\t \n"), refused: en["library.noText"] },
  { name: "broken.docx", bytes: Buffer.from("this is no zip archive"), refused: en["host.fileBad"] },
];
const IMPORTED = DOCUMENTS.filter((document) => !document.refused);

const NEW_BRIEF = "The night bus stops at the square.";

// ---- The test ---------------------------------------------------------------------------------------

let folder = "";
const at = (name) => join(folder, name);

await withQuimbly(
  {
    windows: ["quimbly"],
    prepare: (app) => {
      folder = app.folder("documents");
      for (const { name, bytes } of DOCUMENTS) writeFileSync(at(name), bytes);
      writeFileSync(at("brief-v2.docx"), docx(`<w:p><w:r><w:t>${NEW_BRIEF}</w:t></w:r></w:p>`));
      // The user's answers to the file dialogs, in order: every document at once; the Markdown file
      // again (kept both), and again (replacing); the new version of the brief.
      const answers = [DOCUMENTS.map(({ name }) => at(name)), [at("reading-list.md")], [at("reading-list.md")], at("brief-v2.docx")];
      app.env.QUIMBLY_SIM_DIALOG_ANSWERS = JSON.stringify(answers);
    },
  },
  async (app) => {
    const index = join(app.data, "library", "index.sqlite3");
    const query = (sql) => JSON.parse(execFileSync("sqlite3", ["-json", index, sql], { encoding: "utf8" }) || "[]");
    // The whole text the library holds for each document, by name (its sections joined in order).
    const stored = () => {
      const texts = {};
      for (const { name, text } of query("SELECT f.name, group_concat(c.text, '') AS text FROM files f JOIN (SELECT * FROM chunks ORDER BY file, section) c ON c.file = f.id GROUP BY f.id")) {
        texts[name] = text;
      }
      return texts;
    };
    const found = (sentence) => query(`SELECT DISTINCT f.name FROM docs_fts JOIN chunks c ON c.id = docs_fts.rowid JOIN files f ON f.id = c.file WHERE docs_fts MATCH '"${sentence}"'`).map((row) => row.name);

    const { page, errors } = await app.openEnglishPage();
    const requests = [];
    page.on("request", (request) => requests.push(request.url()));
    const asks = windowAsks(page);
    const waitFor = (selector) => page.waitForSelector(selector, { timeout: 20000 });
    const list = () => page.evaluate(async () => (await import("/assets/bridge.js")).invoke("list_documents"));
    const settled = () => waitFor('#library-section[data-state="ready"]');
    const progress = () =>
      page.$$eval("#library-progress li", (items) =>
        items.map((item) => [item.querySelector(".name").textContent, item.dataset.state, item.querySelector(".state").textContent]),
      );
    const shown = () =>
      page.$$eval("#library-documents li.document", (items) =>
        items.map((item) => [item.querySelector(".name").textContent, item.querySelector(".sections").textContent, item.querySelector(".note").value]),
      );
    const item = (name) => page.locator("#library-documents li.document", { has: page.locator(".name", { hasText: name }) });
    const same = (what, got, wanted) => {
      if (JSON.stringify(got) !== JSON.stringify(wanted)) fail(`${what}: ${JSON.stringify(got)}, not ${JSON.stringify(wanted)}`);
    };

    await page.goto(app.bridge.windows.quimbly);
    await waitFor("body[data-ready=true]");
    await page.click('nav button[data-section="library"]');
    await settled();
    same("the empty library", await page.textContent("#library-section .empty"), en["main.library.empty"]);

    // ---- Every document at once: each one's progress, then what the library holds ----
    await page.click("#library-import");
    await waitFor('#library-section[data-state="ready"] #library-progress');
    same(
      "each file's progress",
      await progress(),
      DOCUMENTS.map(({ name, refused }) => [name, refused ? "failed" : "done", refused ?? en["main.library.state.done"]]),
    );
    const texts = stored();
    for (const { name, text, sentence } of IMPORTED) {
      same(`the text of ${name}`, texts[name], text);
      same(`the index's search for a sentence of ${name}`, found(sentence), [name]);
    }
    same("the refused files", DOCUMENTS.filter((d) => d.refused && d.name in texts), []);
    const sectionsOf = (document) => document.sections ?? 1;
    same(
      "the list, newest first",
      await shown(),
      [...IMPORTED].reverse().map((d) => [d.name, en["main.library.sections"].replace("{count}", sectionsOf(d)), ""]),
    );
    same("the import's notice", await page.textContent("#notice"), en["main.library.imported"].replace("{count}", IMPORTED.length));
    // Nothing of the HTML page ran or loaded: no request left for the address it names.
    same("requests the HTML page made", requests.filter((url) => url.includes("127.0.0.1:9")), []);

    // ---- A note edited in place ----
    const NOTE = "Look here for what to read next 📚";
    await item("reading-list.md").locator(".note").fill(NOTE);
    await item("reading-list.md").locator(".save-note").click();
    await page.waitForFunction((note) => document.querySelector("#notice").textContent.includes("reading-list.md") && [...document.querySelectorAll("#library-documents .note")].some((box) => box.value === note), NOTE, { timeout: 20000 });
    same("the stored note", (await list()).find((d) => d.name === "reading-list.md").note, NOTE);
    await item("brief.docx").locator(".note").fill("x".repeat(401));
    await item("brief.docx").locator(".save-note").click();
    await waitFor(`#library-documents .field-error:text("${en["host.noteTooLong"]}")`);

    // ---- The same name again: kept both, then replaced ----
    const ids = async () => (await list()).filter((d) => d.name === "reading-list.md").map((d) => d.id);
    const answer = async (button) => {
      await page.click("#library-import");
      await waitFor('#library-progress li[data-state="asking"]');
      same("the question", await page.textContent("#library-progress .question span"), en["library.duplicate"]);
      await page.click(`#library-progress .question ${button}`);
      await waitFor('#library-section[data-state="ready"] #library-progress li[data-state="done"]');
      return ids();
    };
    const first = await ids();
    const kept = await answer(".keep-both");
    same("kept both: a new document beside the first", [kept.slice(1), kept[0] > first[0]], [first, true]);
    same("replaced: the newest of that name keeps its id", await answer(".replace"), kept);
    same("the replaced document's note", (await list()).filter((d) => d.name === "reading-list.md").map((d) => d.note), ["", NOTE]);

    // ---- A document replaced from its entry: its text new, its note kept ----
    const brief = (await list()).find((d) => d.name === "brief.docx");
    await page.evaluate(async (id) => (await import("/assets/bridge.js")).invoke("document_note", { id, note: "the brief" }), brief.id);
    await page.click('nav button[data-section="home"]');
    await page.click('nav button[data-section="library"]');
    await settled();
    await item("brief.docx").locator(".replace").click();
    await waitFor('#library-section[data-state="ready"] #library-progress li[data-state="done"]:has(.name:text-is("brief-v2.docx"))');
    const replaced = (await list()).find((d) => d.id === brief.id);
    same("the replaced document", [replaced.name, replaced.note], ["brief-v2.docx", "the brief"]);
    same("the replaced text", stored()["brief-v2.docx"], NEW_BRIEF);
    same("the old text's search", found(DOCX_SENTENCE), []);

    // ---- Removed after its confirmation, kept without it ----
    await item("plan.pdf").locator(".remove").click();
    const asked = await asks.answer("cancel");
    same("the confirmation", [asked.text, asked.confirm], [en["main.library.removeConfirm"].replace("{name}", "plan.pdf"), en["main.library.remove"]]);
    same("the document kept", (await list()).some((d) => d.name === "plan.pdf"), true);
    await item("plan.pdf").locator(".remove").click();
    await asks.answer("confirm");
    await page.waitForFunction(() => ![...document.querySelectorAll("#library-documents .name")].some((name) => name.textContent === "plan.pdf"), null, { timeout: 20000 });
    same("the removed document's search", found(PDF_SENTENCE), []);

    // The page reads an HTML document's text in an inert document, whose inline styles the page's policy
    // refuses there as it would anywhere: nothing of it is shown, so that refusal is no fault.
    const faults = errors.filter((e) => !(e.startsWith("Applying inline style") && e.includes("/assets/document_text.js:")));
    if (faults.length) fail(`script errors: ${faults.join("; ")}`);
    console.log("library page: ok");
  },
);
