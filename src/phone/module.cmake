# The phone link: its settings in phone.json, the page server phones on the local network reach (on the
# program's HTTP core), the pairing code and its QR code, and the commands of the pages.
quimbly_module(phone USES base locale platform platform/http phone/transfer core pet_menu LIBS PkgConfig::QRENCODE)
