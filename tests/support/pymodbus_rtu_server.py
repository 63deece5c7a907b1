"""pymodbus's serial server answering one Modbus RTU unit on a port (the
far end of a pty link), for the RTU tests: a second Modbus peer beside
libmodbus that this project didn't write.

    pymodbus_rtu_server.py PORT UNIT BAUD PARITY REGISTERS_JSON

REGISTERS_JSON maps "holding" and "input" to {"address": [words...]}; the
tables hold 1000 registers each, so a read beyond them gets exception 2.
Prints "ready" once the port is open.
"""
import json
import sys
import threading

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusRtuFramer


def table(blocks):
    words = [0] * 1000
    for address, values in blocks.items():
        for i, value in enumerate(values):
            words[int(address) + i] = value
    return ModbusSequentialDataBlock(0, words)


def main():
    port, unit, baud, parity, registers = sys.argv[1:6]
    registers = json.loads(registers)
    slave = ModbusSlaveContext(hr=table(registers.get("holding", {})),
                               ir=table(registers.get("input", {})), zero_mode=True)
    context = ModbusServerContext(slaves={int(unit): slave}, single=False)
    threading.Timer(0.5, lambda: print("ready", flush=True)).start()
    StartSerialServer(context=context, framer=ModbusRtuFramer, port=port, baudrate=int(baud),
                      parity=parity, bytesize=8, stopbits=1, timeout=0.05)


if __name__ == "__main__":
    main()
