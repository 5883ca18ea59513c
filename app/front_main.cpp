/*
 * Supplies main and passes its arguments straight to the front's entry.
 */
#include "app/start/front.hpp"

int main(int argc, char** argv) { return tallyhand::app::front_main(argc, argv); }
