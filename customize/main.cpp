// vxcustom: recolours every panel of a panel file in place.
#include "customize/driver.h"
#include "recmgr/pf.h"

int main(int argc, char** argv) {
  pf_start_program(&argc, &argv);
  return vxcustom_main(argc, argv);
}
