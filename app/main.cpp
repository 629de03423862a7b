#include "commandline.h"

int main(int argc, char** argv) {
    return km::RunMain(argc, argv);
}
