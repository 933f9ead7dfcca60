// A shared library that another account could plant where a check program
// looks for its libraries; its content does not matter, only where it lies.
extern "C" int teskov_planted() {
  return 0;
}
