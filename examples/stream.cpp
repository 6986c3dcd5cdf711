// stream.cpp: compresses a file into a qpk archive, or restores one, through
// libqpk's C++ streaming calls, in memory bounded by one block whatever the
// file's size.
//
//   stream_cpp c notes.txt notes.txt.qpk   format 0.05, mode 3, with the checksum
//   stream_cpp d notes.txt.qpk notes.txt   any format, the checksum verified
//
// Build: c++ -std=c++20 stream.cpp $(pkg-config --cflags --libs qpk) -o stream_cpp
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <qpk/qpk.h>

int main(int argc, char** argv) {
  const std::string command = argc == 4 ? argv[1] : "";
  if (command != "c" && command != "d") {
    std::cerr << "usage: " << argv[0] << " c|d input output\n";
    return 1;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::ofstream out(argv[3], std::ios::binary);
  if (!in || !out) {
    std::cerr << (in ? argv[3] : argv[2]) << ": cannot open\n";
    return 1;
  }
  qpk::Options options;
  options.with_checksum = qpk::checksum_available();
  options.progress = [](uint64_t done, uint64_t total) {
    std::cerr << '\r' << (total ? done * 100 / total : 100) << '%' << (done == total ? "\n" : "");
  };
  try {
    if (command == "c") {
      const uint64_t size = qpk::compress_stream(qpk::Format::f05, 3, argv[2], in, out, options);
      std::cout << argv[2] << " -> " << argv[3] << ": " << size << " bytes\n";
    } else {
      const qpk::Restored r = qpk::restore_stream(in, out, options);  // finds the format
      if (!r.ok()) {
        std::cerr << argv[2] << ": " << r.error() << "\n";
        out.close();
        std::remove(argv[3]);
        return 1;
      }
      std::cout << argv[2] << " -> " << argv[3] << ": " << r.header.input_length << " bytes, format "
                << qpk::format_name(r.format) << (r.trailer == qpk::TrailerCheck::verified ? ", checksum verified" : "")
                << "\n";
    }
    out.close();
    if (!out) throw std::ios_base::failure("closing the output failed");
  } catch (const std::exception& e) {
    std::cerr << argv[2] << ": " << e.what() << "\n";
    std::remove(argv[3]);
    return 1;
  }
  return 0;
}
