// The results service's XML report ("ResultsDetails.xml") of a generated job: the same
// tasks, sections, steps, times and log slices as the job's own results file.
#include <cmath>
#include <cstdio>
#include <string>

#include "jobgen.hpp"
#include "tesmar/log/commands/parser/xml_reader/xml_reader.hpp"

namespace tesmar::testsupport {

namespace {

// Strings come out unquoted and null becomes empty. Any other value is dumped as JSON text, so 12
// gives "12" and true gives "true".
std::string text_of(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return v.dump();
}

// Uppercases ASCII letters only and leaves other bytes, UTF-8 included, untouched: "passed" gives
// "PASSED".
std::string upper(std::string s) {
    for (auto& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

// Seconds as the report writes a run time: hours, minutes and seconds.
std::string hms(const Json& runtime) {
    // Rounds to the nearest second, and a missing or non-numeric value gives 0. For example 3725.6
    // rounds to 3726, which prints "1:02:06". Hours do not wrap, so 90000 gives "25:00:00".
    const long total = runtime.is_number() ? std::lround(runtime.get<double>()) : 0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    return buf;
}

// Accumulates the report in `out`. Every tag gets the "r:" prefix that report_xml declares on the
// root element, and callers pass the indent in spaces, two more for each level of nesting.
class Writer {
public:
    std::string out;

    // Only the text is escaped; tag names go in as given.
    void leaf(int indent, const std::string& tag, const std::string& text) {
        pad(indent);
        out += "<r:" + tag + ">" + xml_escaped(text) + "</r:" + tag + ">\n";
    }
    void open(int indent, const std::string& tag, const std::string& attrs = "") {
        pad(indent);
        out += "<r:" + tag + attrs + ">\n";
    }
    void close(int indent, const std::string& tag) {
        pad(indent);
        out += "</r:" + tag + ">\n";
    }

    void times(int indent, const Json& el) {
        // Missing times still produce their elements, empty for the time stamps and "0:00:00" for
        // the run time.
        leaf(indent, "starttime", text_of(el.value("starttime", Json(""))));
        leaf(indent, "stoptime", text_of(el.value("stoptime", Json(""))));
        leaf(indent, "runtime", hms(el.value("runtime", Json(0))));
    }
    void result(int indent, const Json& el) {
        // The result may be an object with "value" or a bare value: {"value": "failed"} and
        // "failed" both give FAILED.
        const Json r = el.value("result", Json::object());
        leaf(indent, "result", upper(r.is_object() ? text_of(r.value("value", Json(""))) : text_of(r)));
    }
    void logfile(int indent, const Json& el) {
        const Json logs = el.value("logs", Json::object());
        pad(indent);
        out += "<r:logfile";
        // begin and size are written only when present, and numbers come out as digits through
        // text_of.
        if (logs.contains("begin")) out += " begin=\"" + text_of(logs.at("begin")) + "\"";
        if (logs.contains("size")) out += " size=\"" + text_of(logs.at("size")) + "\"";
        out += ">" + xml_escaped(text_of(logs.value("file", Json("")))) + "</r:logfile>\n";
    }
    void xref(int indent, const Json& el) {
        // The xref element is always written, even when empty; its file and line children appear
        // only when present.
        const Json x = el.value("xref", Json::object());
        open(indent, "xref");
        if (x.contains("file")) leaf(indent + 2, "file", text_of(x.at("file")));
        if (x.contains("line")) leaf(indent + 2, "line", text_of(x.at("line")));
        close(indent, "xref");
    }
    // Name, id, description, log and source of a section, where the reader looks for them.
    void info(int indent, const Json& el) {
        leaf(indent, "name", text_of(el.value("name", Json(""))));
        if (el.contains("id")) {
            pad(indent);
            // Here the id goes into the name attribute of an empty element, whereas step() writes
            // its id as element text.
            out += "<r:id name=\"" + xml_escaped(text_of(el.at("id"))) + "\"/>\n";
        }
        if (el.contains("description")) leaf(indent, "description", text_of(el.at("description")));
        logfile(indent, el);
        xref(indent, el);
    }

    void step(int indent, const Json& el) {
        open(indent, "step");
        // When id is absent, the name stands in for it.
        leaf(indent + 2, "id", text_of(el.value("id", el.value("name", Json("")))));
        leaf(indent + 2, "name", text_of(el.value("name", Json(""))));
        times(indent + 2, el);
        result(indent + 2, el);
        logfile(indent + 2, el);
        xref(indent + 2, el);
        // Every child recurses as a nested step whatever its type, to any depth.
        for (const auto& child : el.value("sections", Json::array())) step(indent + 2, child);
        close(indent, "step");
    }

    void common(int indent, const std::string& tag, const Json& el) {
        open(indent, tag);
        result(indent + 2, el);
        times(indent + 2, el);
        info(indent + 2, el);
        // Children of a common setup or cleanup become subSection elements one level deep, and
        // their own children are not written.
        for (const auto& sub : el.value("sections", Json::array())) {
            open(indent + 2, "subSection");
            result(indent + 4, sub);
            times(indent + 4, sub);
            info(indent + 4, sub);
            close(indent + 2, "subSection");
        }
        close(indent, tag);
    }

    // A testcase: its steps inside initinfo, any other child as a testsection of its own.
    void testcase(int indent, const Json& el) {
        open(indent, "testcase");
        result(indent + 2, el);
        times(indent + 2, el);
        open(indent + 2, "initinfo");
        info(indent + 4, el);
        // Two passes keep all steps inside initinfo and then the other children as sections,
        // whatever their order in the document.
        for (const auto& child : el.value("sections", Json::array())) {
            if (child.value("type", Json("")) == "Step") step(indent + 4, child);
        }
        close(indent + 2, "initinfo");
        for (const auto& child : el.value("sections", Json::array())) {
            if (child.value("type", Json("")) == "Step") continue;
            open(indent + 2, "section");
            result(indent + 4, child);
            times(indent + 4, child);
            info(indent + 4, child);
            close(indent + 2, "section");
        }
        close(indent, "testcase");
    }

    void summary(int indent, const Json& counts) {
        // Maps the document's summary keys to the report's element names in a fixed order; a
        // missing count is written as 0.
        static const std::pair<const char*, const char*> NAMES[] = {
            {"passed", "pass"},    {"passx", "passx"},   {"failed", "fail"},     {"skipped", "skip"},
            {"unknown", "unknown"}, {"blocked", "block"}, {"aborted", "abort"},  {"errored", "error"},
            {"never_run", "never_run"}};
        open(indent, "summary");
        for (const auto& [from, to] : NAMES) leaf(indent + 2, to, text_of(counts.value(from, Json(0))));
        leaf(indent + 2, "success_rate", text_of(counts.value("success_rate", Json(0.0))));
        leaf(indent + 2, "total", text_of(counts.value("total", Json(0))));
        close(indent, "summary");
    }

    void task(int indent, const Json& t) {
        open(indent, "testscript");
        open(indent + 2, "initinfo");
        leaf(indent + 4, "taskid", text_of(t.value("id", Json(""))));
        const std::string path = text_of(t.value("testscript", Json("")));
        // Splits at the last slash: "a/b/c.py" gives name "c.py" and path "a/b/", keeping the
        // trailing slash. With no slash, the whole text is the name and the path is empty.
        const auto slash = path.rfind('/');
        open(indent + 4, "script");
        leaf(indent + 6, "name", slash == std::string::npos ? path : path.substr(slash + 1));
        leaf(indent + 6, "path", slash == std::string::npos ? "" : path.substr(0, slash + 1));
        close(indent + 4, "script");
        leaf(indent + 4, "logfile", text_of(t.value("logfile", Json(""))));
        leaf(indent + 4, "description", text_of(t.value("description", Json(""))));
        close(indent + 2, "initinfo");
        times(indent + 2, t);
        summary(indent + 2, t.value("summary", Json::object()));
        for (const auto& s : t.value("sections", Json::array())) {
            const std::string type = text_of(s.value("type", Json("")));
            // Any type other than the two common ones is written as a testcase.
            if (type == "CommonSetup") common(indent + 2, "commonSetup", s);
            else if (type == "CommonCleanup") common(indent + 2, "commonCleanup", s);
            else testcase(indent + 2, s);
        }
        close(indent, "testscript");
    }

private:
    void pad(int indent) { out.append(static_cast<std::size_t>(indent), ' '); }
};

}  // namespace

std::string report_xml(const Json& document) {
    const Json& report = document.at("report");
    std::string testbed;
    // The testbed comes from the first task whose params hold one, and later tasks are not read.
    // When none has it, the element stays empty.
    for (const auto& t : report.value("tasks", Json::array())) {
        if (const Json params = t.value("params", Json::object()); params.is_object() && params.contains("testbed")) {
            testbed = text_of(params.at("testbed"));
            break;
        }
    }
    Writer w;
    // Taking the namespace from the reader's constant keeps the root's namespace identical to the
    // one the reader matches.
    w.out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r:ResultsDetails xmlns:r=\"" +
            std::string(tesmar::log::commands::parser::xml_reader::REPORT_NAMESPACE) + "\">\n";
    w.open(2, "testsuite");
    w.open(4, "initinfo");
    w.leaf(6, "name", text_of(report.value("name", Json(""))));
    w.leaf(6, "jobid", text_of(report.value("id", Json(""))));
    w.leaf(6, "submitter", text_of(report.value("submitter", Json(""))));
    w.leaf(6, "user", text_of(report.value("user", Json(""))));
    w.leaf(6, "testbed", testbed);
    w.open(6, "kav");
    w.leaf(8, "path", text_of(report.value("tesmarpath", Json(""))));
    w.close(6, "kav");
    w.leaf(6, "host", text_of(report.value("host", Json(""))));
    w.close(4, "initinfo");
    w.times(4, report);
    w.summary(4, report.value("summary", Json::object()));
    w.open(4, "jobexecution");
    for (const auto& t : report.value("tasks", Json::array())) w.task(6, t);
    w.close(4, "jobexecution");
    w.close(2, "testsuite");
    w.out += "</r:ResultsDetails>\n";
    return w.out;
}

JobFixture make_report_xml_job(const JobFixture& job) {
    JobFixture out = job;
    // Copies the job and adds the XML report, replacing any member of that name. The document is
    // kept, so only REPORT_XML_CONTENTS keeps the results files out of the archive.
    out.files[std::string(REPORT_XML_FILE)] = report_xml(job.document);
    return out;
}

void write_report_xml_example(const std::filesystem::path& zip) {
    write_zip(make_report_xml_job(make_example_job()), zip, REPORT_XML_CONTENTS);
}

}  // namespace tesmar::testsupport
