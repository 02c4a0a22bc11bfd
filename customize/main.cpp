// vxcustom: recolours every panel of a panel file in place.
#include "customize/driver.h"

int main(int argc, char** argv) { return vxcustom_main(argc, argv); }
