/*
 * Builds a small PDF in memory and writes it out in one go. The object texts are collected first,
 * their numbers fixed by their place in the list; a second pass joins them and notes the byte
 * offset of each for the cross-reference table.
 */
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace lecternix::test_support {

// A PDF of `pages` pages, each saying "Slide N" in large letters.
inline void writeDeck(const std::filesystem::path& path, int pages) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>"};
    std::string kids;
    // Object n is objects[n - 1], so the pushes below must keep to these numbers: page i is 3 +
    // 2i, its content 4 + 2i, and the font comes last. Two pages give pages 3 and 5, contents 4
    // and 6, font 7.
    for (int i = 0; i < pages; ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) +
                      " >>");
    const std::string font = std::to_string(3 + 2 * pages) + " 0 R";
    for (int i = 0; i < pages; ++i) {
        const std::string text =
            "BT /F1 96 Tf 100 300 Td (Slide " + std::to_string(i + 1) + ") Tj ET";
        objects.push_back(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 800 600] /Resources << "
            "/Font << /F1 " +
            font + " >> >> /Contents " + std::to_string(4 + 2 * i) + " 0 R >>");
        objects.push_back("<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text +
                          "\nendstream");
    }
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        char line[32];
        // The space before the newline brings each entry to the 20 bytes the format fixes.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    std::ofstream(path, std::ios::binary) << pdf;
}

}  // namespace lecternix::test_support
