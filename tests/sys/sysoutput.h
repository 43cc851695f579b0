// The texts the sys tool prints that several of its tests compare byte by
// byte: the closing lines, the warnings of a missing -b or -c, and the usage.
#pragma once

#include <string>

// Holds the expected output as shared constants, so that tests compare against one copy of each
// text. Each is an inline variable, which lets several test sources include the header without
// duplicate definitions at link time. The short messages are char arrays and the usage is a
// std::string, so an expected output that joins two of the arrays needs a std::string on one side
// of the first plus sign. A change of wording, spacing or line ends here changes what the tests
// accept.
inline const char kSysFailed[] = "Failed sysing the volume.\n";
// Unlike the failure line, this one has no full stop before its newline.
inline const char kSysDone[] = "No errors were encountered sysing the volume\n";
// The adjacent literals join into a single output line: the source break after "without this "
// adds nothing, and the only newline is the last character. The two spaces between the sentences
// count in a comparison.
inline const char kSysNoB[] =
    "Warning: -b switch not specified.  Boot code must know how to locate the boot image without this "
    "value.\n";
// Differs from the -b warning in the switch letter and in "load" for "locate", so a test can tell
// which of the two was printed.
inline const char kSysNoC[] =
    "Warning: -c switch not specified.  Boot code must know how to load the boot image without this value.\n";

// Each literal ends in its own \n, so one source line is one printed line, and the text closes
// with a single newline. The indentation is four spaces, not a tab, and the quotes around D: are
// escaped only for the compiler. Being a std::string, it is built at program start; initialisers
// of globals in other sources should not count on it being ready.
inline const std::string kSysUsage =
    "qntsys2.exe devname -i:bootloaderfile -s:bootsectorfile [options]\n"
    "\n"
    "devname\n"
    "    This required argument is the device to be made bootable and\n"
    "    is in a form specific to the operating system where this utility\n"
    "    is executed.\n"
    "    Drive is specified by a drive letter(e.g. \"D:\")\n"
    "-i:bootloaderfile\n"
    "    This required argument is the path to the binary image file\n"
    "    that the boot sector code will load and execute. This utility\n"
    "    will copy this file to the Quintara device being made bootable.\n"
    "-s:bootsectorfile\n"
    "    This required argument is the path to the boot sector code in\n"
    "    compiled binary form. This code will be copied to the first\n"
    "    sector of the Quintara device being made bootable.\n"
    "-e\n"
    "    This optional argument indicates that the values associated\n"
    "    with the -b, -c, and -d arguments should be written in big\n"
    "    Endian byte order.\n"
    "-b:0x0000\n"
    "    This optional argument specifies the byte offset into the boot\n"
    "    sector code where the 32-bit starting logical block of the boot\n"
    "    image should be stored. The value is determined by the utility.\n"
    "    Most boot sector implementations will make use of this value\n"
    "    in order to read the boot image.\n"
    "-c:0x0000\n"
    "    This optional argument specifies the byte offset into the boot\n"
    "    sector code where the 32-bit length (in logical blocks) of the\n"
    "    boot image should be stored. The value is determined by the\n"
    "    utility. Most boot sector implementations will make use of\n"
    "    this value in order to read the boot image.\n"
    "-d:l:0x00=0x00\n"
    "    This optional argument specifies an arbitrary value that should\n"
    "    be stored in the boot sector code. This argument has 3\n"
    "    components. The byte length of a value, an offset into the\n"
    "    boot sector code where the value should be stored, and the\n"
    "    value. While this argument is optional for this utility, its use\n"
    "    may be required depending on the boot sector code\n"
    "    implementation. With regard to the syntax, l is the data\n"
    "    length in bytes, either 1, 2, or 4. The second component is the\n"
    "    offset into the boot sector. The final value is the actual value to\n"
    "    set at the specified offset and length. Different arguments of\n"
    "    this type may only be specified up to five times on the\n"
    "    command line.\n";
