/*
 * Passes the command line to vesk_entry, whose result becomes the exit status.
 */
#include "Vesk_entry.h"

int main(int argc, char **argv)
{
    return vesk_entry(argc, argv);
}
