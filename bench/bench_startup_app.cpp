// The real start-up sequence (splash included) with a probe on the main window.
#include "Vesk_entry.h"
#include "startup_probe.h"

static void install_probe()
{
    probe_window("MainWindow");
}
Q_COREAPP_STARTUP_FUNCTION(install_probe)

int main(int argc, char **argv)
{
    return vesk_entry(argc, argv);
}
