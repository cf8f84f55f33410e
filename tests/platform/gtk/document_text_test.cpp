// The pages' reading of documents in the desktop's own web view (WebKitGTK), on an X server of the
// test's own: pdf.js and its worker come from the packed page set under the pages' content policy, and
// a Word document's XML is inflated with the web view's DecompressionStream. Browsers differ here (a
// worker from the program's own URL scheme, the streams' formats), so this runs where the user's pages
// run, not only in the browser tests.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "platform/gtk/shell.h"
#include "platform/gtk/watchdog.h"
#include "platform/gtk/x_server.h"
#include "testing/temp_dir.h"

namespace quimbly::platform::gtk {
namespace {

using testing::Watchdog;
using testing::XServer;

constexpr char kPage[] = R"(<!doctype html>
<html><body><script type="module" src="read.js"></script></body></html>)";

// Makes a PDF and a Word document, reads both with the pages' module, and reports what it read and
// whether pdf.js ran its worker as a worker (its fallback loads the worker's script into the page).
constexpr char kScript[] = R"(
import { invoke } from "./assets/bridge.js";
import { documentText } from "./assets/document_text.js";

function pdf(content) {
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
  ];
  let out = "%PDF-1.4\n";
  const offsets = objects.map((body, i) => { const at = out.length; out += `${i + 1} 0 obj\n${body}\nendobj\n`; return at; });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const at of offsets) out += `${String(at).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return new TextEncoder().encode(out);
}

// A ZIP archive of one deflated file (no checksum: the reader does not ask for one).
async function zip(name, text) {
  const data = new TextEncoder().encode(text);
  const packed = new Uint8Array(await new Response(new Blob([data]).stream().pipeThrough(new CompressionStream("deflate-raw"))).arrayBuffer());
  const nameBytes = new TextEncoder().encode(name);
  const local = new DataView(new ArrayBuffer(30));
  local.setUint32(0, 0x04034b50, true); local.setUint16(8, 8, true);
  local.setUint32(18, packed.length, true); local.setUint32(22, data.length, true); local.setUint16(26, nameBytes.length, true);
  const central = new DataView(new ArrayBuffer(46));
  central.setUint32(0, 0x02014b50, true); central.setUint16(10, 8, true);
  central.setUint32(20, packed.length, true); central.setUint32(24, data.length, true); central.setUint16(28, nameBytes.length, true);
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, 0x06054b50, true); end.setUint16(8, 1, true); end.setUint16(10, 1, true);
  end.setUint32(12, 46 + nameBytes.length, true); end.setUint32(16, 30 + nameBytes.length + packed.length, true);
  const parts = [local, nameBytes, packed, central, nameBytes, end].map((part) => new Uint8Array(part.buffer ?? part));
  return new Uint8Array(await new Blob(parts).arrayBuffer());
}

const report = {};
try {
  report.pdf = await documentText("plan.pdf", pdf("BT /F1 14 Tf 72 720 Td 18 TL (Quarterly plan) Tj T* (Opens at nine.) Tj ET"));
  report.worker = globalThis.pdfjsWorker === undefined;
  const xml = '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>' +
    '<w:p><w:r><w:t>Owner</w:t><w:tab/><w:t>Mika</w:t></w:r></w:p><w:p><w:r><w:t>Due Friday</w:t></w:r></w:p></w:body></w:document>';
  report.docx = await documentText("brief.docx", await zip("word/document.xml", xml));
} catch (error) {
  report.error = String(error);
}
await invoke("report", report);
)";

TEST(GtkDocumentTextTest, PagesReadPdfAndWordDocumentsInTheWebView) {
  XServer server;
  ASSERT_TRUE(server.started());
  for (const auto& [name, value] : testing::webkit_in_x_server_environment()) ::setenv(name.c_str(), value.c_str(), 1);
  ::setenv("DISPLAY", server.display().c_str(), 1);
  testing::TempDir home;
  auto packed = packed_pages();
  auto opened = Shell::open({.data_home = home.path()}, [packed](std::string_view path) -> std::optional<std::string> {
    if (path == "read.html") return std::string(kPage);
    if (path == "read.js") return std::string(kScript);
    return packed(path);
  });
  ASSERT_TRUE(opened) << opened.error();
  Shell& shell = **opened;

  json::Value report;
  shell.set_command_handler([&](Invocation& call) {
    if (call.command != "report") return false;
    report = call.args;
    call.answer.succeed(nullptr);
    shell.exit(0);
    return true;
  });
  WindowConfig page;
  page.label = "quimbly";
  page.url = "read.html";
  page.size = {200, 150};
  page.focus = false;

  Watchdog watchdog;
  auto ran = shell.run({"app.quimbly.test", "Quimbly", {page}}, [] { return ok(); });
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_EQ(*ran, 0) << "the page never reported";
  EXPECT_EQ(report.value("error", ""), "");
  EXPECT_EQ(report["pdf"], "Quarterly plan\nOpens at nine.");
  EXPECT_EQ(report["worker"], true) << "pdf.js ran its worker's code in the page";
  EXPECT_EQ(report["docx"], "Owner\tMika\nDue Friday");
}

}  // namespace
}  // namespace quimbly::platform::gtk
