// qntsys2: makes a Quintara volume bootable (see qtsysmain.h).
#include "tools/sys/qtsysmain.h"

int main(int argc, char** argv) { return static_cast<int>(SysMain(argc, argv)); }
