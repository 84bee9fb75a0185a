// An SVG picture read back for the views' tests: libxml2's strict parser, XPath for what it
// holds, and rsvg-convert's drawing of it as pixels.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace timeline::testing {

class SvgDocument {
public:
    explicit SvgDocument(const std::string &svg)
        : doc_(xmlReadMemory(svg.data(), static_cast<int>(svg.size()), "picture.svg", nullptr,
                             XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
               xmlFreeDoc),
          context_(doc_ ? xmlXPathNewContext(doc_.get()) : nullptr, xmlXPathFreeContext) {
        if (context_) {
            xmlXPathRegisterNs(context_.get(), xml("s"), xml("http://www.w3.org/2000/svg"));
        }
    }

    bool well_formed() const { return doc_ != nullptr; }

    std::vector<xmlNodePtr> nodes(const std::string &path) const {
        std::vector<xmlNodePtr> result;
        if (!context_) {
            return result;
        }
        std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> found(
            xmlXPathEvalExpression(xml(path.c_str()), context_.get()), xmlXPathFreeObject);
        if (found && found->nodesetval != nullptr) {
            for (int i = 0; i < found->nodesetval->nodeNr; ++i) {
                result.push_back(found->nodesetval->nodeTab[i]);
            }
        }
        return result;
    }

    std::vector<std::string> texts(const std::string &path) const {
        std::vector<std::string> result;
        for (xmlNodePtr node : nodes(path)) {
            result.push_back(content(node));
        }
        return result;
    }

    static std::string content(xmlNodePtr node) {
        xmlChar *text = xmlNodeGetContent(node);
        std::string result = text != nullptr ? reinterpret_cast<const char *>(text) : "";
        xmlFree(text);
        return result;
    }

    static std::string attribute(xmlNodePtr node, const char *name) {
        xmlChar *value = xmlGetProp(node, xml(name));
        std::string result = value != nullptr ? reinterpret_cast<const char *>(value) : "";
        xmlFree(value);
        return result;
    }

    static double number(xmlNodePtr node, const char *name) { return std::stod(attribute(node, name)); }

private:
    static const xmlChar *xml(const char *text) { return reinterpret_cast<const xmlChar *>(text); }

    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc_;
    std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> context_;
};

// The picture as rsvg-convert draws it.
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;

    // Pixels of exactly this colour, "#rrggbb", fully opaque, from row `top` down.
    std::size_t count(const std::string &colour, std::uint32_t top = 0) const;
    // Every colour it holds, as 0xrrggbb.
    std::set<std::uint32_t> colours() const;
};

// Draws `svg` (kept in the test's temporary directory as `name`.svg and .png); nullopt, with the
// failure recorded, if it cannot.
std::optional<Picture> drawn(const std::string &svg, const std::string &name);

} // namespace timeline::testing
