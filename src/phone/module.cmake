# The phone link: its settings in phone.json, the page server phones on the local network reach (on the
# program's HTTP core), the pairing code and its QR code, what phones send (offers, answers, uploads),
# what is sent to the phone (the outbox, the desk, downloads), and the commands of the pages.
quimbly_module(phone USES base locale platform platform/http core pet_menu phone/transfer LIBS PkgConfig::QRENCODE)
