# The global shortcuts: the accelerator texts, the binding table claimed from the desktop, the presses.
quimbly_module(shortcuts USES base locale platform core)
