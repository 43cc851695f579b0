// qntcheck: checks a Quintara volume on a drive (see qtchkmain.h).
#include "tools/check/qtchkmain.h"

int main(int argc, char** argv) { return static_cast<int>(CheckerMain(argc, argv)); }
