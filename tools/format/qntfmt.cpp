// qntfmt: writes a fresh Quintara volume onto a drive (see qtfmtmain.h).
#include "tools/format/qtfmtmain.h"

int main(int argc, char** argv) { return static_cast<int>(FormatMain(argc, argv)); }
