// The SVG document that svg.cpp draws into: elements and their attributes written with libxml2's
// writer, which escapes the markup characters and keeps the elements nested, every text made fit
// for XML first.
#pragma once

#include "program_text.h"
#include "units.h"

#include <libxml/xmlwriter.h>

#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace views {

inline const xmlChar *xml(const char *text) { return reinterpret_cast<const xmlChar *>(text); }

// An attribute's value: a number (written with at most two decimals) or a text.
struct Value {
    Value(double number) : text(number_text(number)) {}
    Value(int number) : text(std::to_string(number)) {}
    Value(const char *words) : text(words) {}
    Value(std::string words) : text(std::move(words)) {}
    std::string text;
};

using Attributes = std::initializer_list<std::pair<const char *, Value>>;

// libxml2's writer escapes the markup characters and keeps the elements nested; every text passes
// through xml_text first.
class SvgWriter {
public:
    SvgWriter() {
        // The document goes straight into out_, not into a buffer of libxml2's that would then be
        // copied: a picture at the event cap is tens of MB.
        xmlOutputBufferPtr output = xmlOutputBufferCreateIO(append, nullptr, &out_, nullptr);
        writer_ = output != nullptr ? xmlNewTextWriter(output) : nullptr;
        if (writer_ == nullptr) {
            if (output != nullptr) {
                xmlOutputBufferClose(output);
            }
            throw std::bad_alloc();
        }
        check(xmlTextWriterSetIndent(writer_, 1));
        check(xmlTextWriterSetIndentString(writer_, xml(" ")));
        check(xmlTextWriterStartDocument(writer_, nullptr, "UTF-8", nullptr));
    }
    SvgWriter(const SvgWriter &) = delete;
    SvgWriter &operator=(const SvgWriter &) = delete;
    ~SvgWriter() { xmlFreeTextWriter(writer_); }

    void start(const char *element, Attributes attributes = {}) {
        check(xmlTextWriterStartElement(writer_, xml(element)));
        for (const auto &[name, value] : attributes) {
            check(xmlTextWriterWriteAttribute(writer_, xml(name), xml(xml_text(value.text).c_str())));
        }
    }
    // Texts from the traced program have been through xml_text already (xml_safe), so the
    // newlines left are the writer's own.
    void text(std::string_view words) {
        check(xmlTextWriterWriteString(writer_, xml(xml_text(words, Newlines::keep).c_str())));
    }
    void end() { check(xmlTextWriterEndElement(writer_)); }

    void leaf(const char *element, Attributes attributes) {
        start(element, attributes);
        end();
    }
    // An element whose hover text is `title`.
    void titled(const char *element, Attributes attributes, std::string_view title) {
        start(element, attributes);
        this->title(title);
        end();
    }
    void title(std::string_view words) {
        start("title");
        text(words);
        end();
    }
    void text_element(Attributes attributes, std::string_view words) {
        start("text", attributes);
        text(words);
        end();
    }

    std::string finish() {
        check(xmlTextWriterEndDocument(writer_));
        check(xmlTextWriterFlush(writer_));
        return std::move(out_);
    }

private:
    static void check(int result) {
        if (result < 0) {
            throw std::runtime_error("libxml2 could not write the SVG document");
        }
    }

    static int append(void *context, const char *bytes, int length) {
        static_cast<std::string *>(context)->append(bytes, static_cast<std::size_t>(length));
        return length;
    }

    std::string out_;
    xmlTextWriterPtr writer_ = nullptr;
};

} // namespace views
