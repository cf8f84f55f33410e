// The copyable text of a document the user brings to the library, read in the page: the core stores
// the text it is given beside the file's bytes and never reads a document itself.
//
// By the name's extension, as the core accepts them: plain text and Markdown as they are (UTF-8);
// HTML parsed into an inert document (no script runs, nothing is fetched) and its text taken with a
// line break around each block; PDF through pdf.js, packed with the pages, one line per line of the
// page's text; a Word document's word/document.xml read from its ZIP, a line per paragraph. Pictures
// are never read: a PDF of scanned pages has no text.

const KINDS = ["txt", "md", "pdf", "docx", "html"];

/** The lower-cased extension of `name` when the library takes it ("pdf"), else null. */
export function libraryKind(name) {
  const dot = name.lastIndexOf(".");
  if (dot <= 0) return null;
  const extension = name.slice(dot + 1).toLowerCase();
  return KINDS.includes(extension) ? extension : null;
}

/** The bytes of a standard Base64 text. */
export function base64Bytes(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** Thrown when the bytes are not a document of their kind. */
export class UnreadableDocument extends Error {}

/**
 * The text of the document `name` whose bytes are `bytes` (a Uint8Array). Rejects with
 * UnreadableDocument when the bytes cannot be read as the name's kind.
 */
export async function documentText(name, bytes) {
  switch (libraryKind(name)) {
    case "txt":
    case "md":
      return utf8(bytes);
    case "html":
      return htmlText(utf8(bytes));
    case "pdf":
      return pdfText(bytes);
    case "docx":
      return docxText(bytes);
    default:
      throw new UnreadableDocument(name);
  }
}

const utf8 = (bytes) => new TextDecoder("utf-8").decode(bytes);

// ---- HTML ------------------------------------------------------------------------------------------

// Elements whose content is no text of the document.
const SKIPPED = new Set(["script", "style", "noscript", "template", "head", "svg", "canvas", "iframe", "object"]);
// Elements that stand on lines of their own.
const BLOCKS = new Set([
  "address", "article", "aside", "blockquote", "dd", "details", "div", "dl", "dt", "fieldset", "figcaption",
  "figure", "footer", "form", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hr", "li", "main", "nav", "ol",
  "p", "pre", "section", "summary", "table", "tr", "ul", "caption",
]);

/** The text of an HTML document: blocks on lines of their own, spaces collapsed outside <pre>. */
export function htmlText(html) {
  // A document DOMParser makes has no browsing context: its scripts never run, its images and styles
  // are never loaded.
  const document = new DOMParser().parseFromString(html, "text/html");
  // The title stands first: the head is not walked.
  const title = document.querySelector("title")?.textContent.trim();
  const lines = title ? [title, ""] : [""];
  const breakLine = () => {
    if (lines[lines.length - 1].trim() !== "") lines.push("");
  };
  const walk = (node, pre) => {
    for (const child of node.childNodes) {
      if (child.nodeType === Node.TEXT_NODE) {
        const text = pre ? child.data : child.data.replace(/[ \t\n\r\f]+/g, " ");
        const parts = text.split("\n");
        lines[lines.length - 1] += parts[0];
        for (const part of parts.slice(1)) lines.push(part);
      } else if (child.nodeType === Node.ELEMENT_NODE) {
        const tag = child.localName;
        if (SKIPPED.has(tag)) continue;
        if (tag === "br") {
          lines.push("");
          continue;
        }
        const block = BLOCKS.has(tag);
        if (block) breakLine();
        if (tag === "td" || tag === "th") lines[lines.length - 1] += "\t";
        walk(child, pre || tag === "pre");
        if (block) breakLine();
      }
    }
  };
  walk(document.body ?? document.documentElement, false);
  return tidy(lines);
}

// Lines without the spaces at their ends, no runs of empty lines, none at the ends.
function tidy(lines) {
  const out = [];
  for (const line of lines.map((each) => each.replace(/^[ \t]+|[ \t]+$/g, ""))) {
    if (line === "" && (out.length === 0 || out[out.length - 1] === "")) continue;
    out.push(line);
  }
  while (out.length && out[out.length - 1] === "") out.pop();
  return out.join("\n");
}

// ---- PDF -------------------------------------------------------------------------------------------

const PDF_SCRIPT = "/assets/pdf/pdf.js";
const PDF_WORKER = "/assets/pdf/pdf.worker.js";
let pdfLibrary = null;

// pdf.js, loaded the first time a PDF is read. Its worker comes from the packed pages too; where a
// worker cannot be started, pdf.js itself falls back to running its worker's code in the page.
function loadPdf() {
  pdfLibrary ??= new Promise((resolve, reject) => {
    const script = document.createElement("script");
    script.src = PDF_SCRIPT;
    script.onload = () => {
      const library = globalThis.pdfjsLib;
      if (!library) return reject(new Error("pdf.js did not load"));
      library.GlobalWorkerOptions.workerSrc = PDF_WORKER;
      resolve(library);
    };
    script.onerror = () => {
      pdfLibrary = null;
      reject(new Error(`${PDF_SCRIPT} could not be loaded`));
    };
    document.head.append(script);
  });
  return pdfLibrary;
}

/** The text of a PDF: its pages in order, each page's lines as the PDF breaks them. */
export async function pdfText(bytes) {
  const library = await loadPdf();
  let pdf;
  try {
    // pdf.js takes the bytes over: it is given a copy. No code is made from the fonts, none fetched.
    pdf = await library.getDocument({ data: bytes.slice(), isEvalSupported: false, disableFontFace: true, useSystemFonts: false }).promise;
  } catch (error) {
    throw new UnreadableDocument(String(error?.message ?? error));
  }
  try {
    const pages = [];
    for (let number = 1; number <= pdf.numPages; number += 1) {
      const page = await pdf.getPage(number);
      const content = await page.getTextContent();
      let text = "";
      for (const item of content.items) {
        if (typeof item.str !== "string") continue;
        text += item.str;
        if (item.hasEOL) text += "\n";
      }
      pages.push(text.replace(/\n+$/, ""));
      page.cleanup();
    }
    return pages.join("\n\n");
  } finally {
    pdf.destroy();
  }
}

// ---- Word ------------------------------------------------------------------------------------------

const WORD = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

/** The text of a Word document: a line per paragraph (w:p) of its body, tabs and breaks kept. */
export async function docxText(bytes) {
  const xml = utf8(await zipEntry(bytes, "word/document.xml"));
  const document = new DOMParser().parseFromString(xml, "application/xml");
  if (document.getElementsByTagName("parsererror").length) throw new UnreadableDocument("word/document.xml");
  let text = "";
  const walk = (node) => {
    for (const child of node.children) {
      if (child.namespaceURI !== WORD) {
        walk(child);
        continue;
      }
      switch (child.localName) {
        case "t":
          text += child.textContent;
          break;
        case "tab":
          text += "\t";
          break;
        case "br":
        case "cr":
          text += "\n";
          break;
        case "p":
          walk(child);
          text += "\n";
          break;
        case "delText":
        case "instrText":
          break;
        default:
          walk(child);
      }
    }
  };
  walk(document.documentElement);
  return text.replace(/\n+$/, "");
}

// The bytes of the file `path` in the ZIP archive `bytes`: found through the archive's central
// directory, stored or deflated.
async function zipEntry(bytes, path) {
  const data = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const bad = () => new UnreadableDocument(`no ${path}`);
  // The end record: its signature within the last 64 KiB and 22 bytes (its comment may be that long).
  let end = -1;
  for (let at = bytes.length - 22; at >= Math.max(0, bytes.length - 22 - 0xffff); at -= 1) {
    if (data.getUint32(at, true) === 0x06054b50) {
      end = at;
      break;
    }
  }
  if (end < 0) throw bad();
  const count = data.getUint16(end + 10, true);
  let at = data.getUint32(end + 16, true);
  const wanted = new TextEncoder().encode(path);
  for (let i = 0; i < count; i += 1) {
    if (at + 46 > bytes.length || data.getUint32(at, true) !== 0x02014b50) throw bad();
    const method = data.getUint16(at + 10, true);
    const size = data.getUint32(at + 20, true);
    const nameLength = data.getUint16(at + 28, true);
    const extraLength = data.getUint16(at + 30, true);
    const commentLength = data.getUint16(at + 32, true);
    const local = data.getUint32(at + 42, true);
    const name = bytes.subarray(at + 46, at + 46 + nameLength);
    if (name.length === wanted.length && name.every((byte, k) => byte === wanted[k])) {
      if (local + 30 > bytes.length || data.getUint32(local, true) !== 0x04034b50) throw bad();
      const start = local + 30 + data.getUint16(local + 26, true) + data.getUint16(local + 28, true);
      const stored = bytes.subarray(start, start + size);
      if (stored.length !== size) throw bad();
      if (method === 0) return stored;
      if (method !== 8) throw bad();
      try {
        const stream = new Blob([stored]).stream().pipeThrough(new DecompressionStream("deflate-raw"));
        return new Uint8Array(await new Response(stream).arrayBuffer());
      } catch {
        throw bad();
      }
    }
    at += 46 + nameLength + extraLength + commentLength;
  }
  throw bad();
}
