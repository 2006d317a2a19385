/*
 * Turns a run record into the write-journal CSV. thread_roles names the thread of each event, and
 * events other than writes are skipped. Every write becomes one row, whose bytes column is quoted
 * and escaped so that a row never spans lines.
 */
#include "csv_journal.h"

#include <cstdio>

#include "thread_roles.h"

namespace lightsim {
namespace {

// Doubles quotes as CSV does, writes a line feed and a backslash as \n and \\, and any other
// control or non-ASCII byte as \xNN; for example, the bytes 3 and line feed become "3\n".
std::string escaped_bytes(const std::string& bytes) {
  std::string out = "\"";
  for (char c : bytes) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\"\"";
    } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string journal_csv(const run_record& rec) {
  std::string out = "seq,time_s,attribute,path,value,bytes,result,thread,tid\n";
  thread_roles roles(rec);
  for (const sandbox::event& e : rec.events) {
    if (e.what != sandbox::op::write) continue;
    const std::string& thread = roles.name(e.tid);
    const std::string time = micros_text(rec.micros(e.mono_ns));
    int v = 0;
    // When the bytes carry no decimal, the value column is left empty while the bytes column still
    // shows them.
    const std::string value = written_value(e.bytes, &v) ? std::to_string(v) : "";
    out += std::to_string(e.seq) + "," + time + "," + sandbox::attr_name(e.which) + "," +
           sandbox::attr_path(e.which) + "," + value + "," + escaped_bytes(e.bytes) + "," +
           std::to_string(e.result) + "," + thread + "," + std::to_string(e.tid) + "\n";
  }
  return out;
}

}  // namespace lightsim
