# The material behind a window's page, chosen by its label.
quimbly_module(window_material USES base platform core)
