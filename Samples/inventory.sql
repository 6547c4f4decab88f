-- A small shop database: the sample the build makes for trying Orvik out.
PRAGMA foreign_keys = ON;

CREATE TABLE suppliers (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    country TEXT,
    email TEXT
);

CREATE TABLE products (
    id INTEGER PRIMARY KEY,
    sku TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    supplier_id INTEGER REFERENCES suppliers(id) ON DELETE SET NULL,
    price REAL NOT NULL CHECK (price >= 0),
    stock INTEGER NOT NULL DEFAULT 0,
    notes TEXT,
    label_image BLOB
);
CREATE INDEX products_supplier ON products(supplier_id);

CREATE TABLE customers (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    city TEXT,
    joined TEXT NOT NULL
);

CREATE TABLE orders (
    id INTEGER PRIMARY KEY,
    customer_id INTEGER NOT NULL REFERENCES customers(id),
    placed TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'open'
);
CREATE INDEX orders_customer ON orders(customer_id);

CREATE TABLE order_items (
    order_id INTEGER NOT NULL REFERENCES orders(id) ON DELETE CASCADE,
    product_id INTEGER NOT NULL REFERENCES products(id),
    quantity INTEGER NOT NULL CHECK (quantity > 0),
    unit_price REAL NOT NULL,
    PRIMARY KEY (order_id, product_id)
) WITHOUT ROWID;

CREATE TABLE stock_log (
    product_id INTEGER NOT NULL,
    change INTEGER NOT NULL,
    at TEXT NOT NULL DEFAULT (datetime('now'))
);

-- The pages of the printed catalogue stand alone: no foreign key leads to or from them, and the
-- file holds no trigger, so guided clean-ups, CSV reconciliation and SQL patches work on them.
-- A few titles and texts still carry stray spaces or are empty, for a clean-up to find.
CREATE TABLE catalog_pages (
    id INTEGER PRIMARY KEY,
    title TEXT NOT NULL,
    body TEXT,
    picture BLOB
);

CREATE VIEW order_totals AS
    SELECT o.id AS order_id, c.name AS customer, o.placed, o.status,
           sum(i.quantity * i.unit_price) AS total
    FROM orders o
    JOIN customers c ON c.id = o.customer_id
    LEFT JOIN order_items i ON i.order_id = o.id
    GROUP BY o.id;

INSERT INTO suppliers (id, name, country, email) VALUES
    (1, 'Nordlys Trading', 'Norway', 'sales@nordlys.example'),
    (2, 'Keramik Werk', 'Germany', 'info@keramik.example'),
    (3, 'Café Verde', 'Portugal', NULL);

INSERT INTO products (id, sku, name, supplier_id, price, stock, notes, label_image) VALUES
    (1, 'MUG-001', 'Stoneware mug', 2, 12.5, 40, 'Dishwasher safe', x'89504E470D0A1A0A'),
    (2, 'MUG-002', 'Espresso cup', 2, 8.0, 65, NULL, NULL),
    (3, 'TEA-010', 'Green tea, 100 g', 3, 6.25, 120, 'Organic', NULL),
    (4, 'TEA-011', 'Earl Grey, 100 g', 3, 5.75, 0, 'Back in stock next month', NULL),
    (5, 'LMP-100', 'Reading lamp', 1, 49.9, 7, 'Warm white', NULL),
    (6, 'BLK-200', 'Wool blanket', 1, 79.0, 12, NULL, NULL);

WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)
INSERT INTO customers (id, name, city, joined)
SELECT i,
       'Customer ' || i,
       CASE i % 5 WHEN 0 THEN 'Oslo' WHEN 1 THEN 'Lisbon' WHEN 2 THEN 'Berlin' WHEN 3 THEN 'Bergen' ELSE NULL END,
       date('2024-01-01', '+' || (i * 3) || ' days')
FROM n;

WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)
INSERT INTO orders (id, customer_id, placed, status)
SELECT i, 1 + (i * 37) % 200, date('2025-01-01', '+' || (i / 3) || ' days'),
       CASE WHEN i % 11 = 0 THEN 'cancelled' WHEN i % 3 = 0 THEN 'open' ELSE 'shipped' END
FROM n;

WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)
INSERT INTO order_items (order_id, product_id, quantity, unit_price)
SELECT i, 1 + i % 6, 1 + i % 4, (SELECT price FROM products WHERE id = 1 + i % 6) FROM n
UNION ALL
SELECT i, 1 + (i + 2) % 6, 1, (SELECT price FROM products WHERE id = 1 + (i + 2) % 6) FROM n WHERE i % 2 = 0;

INSERT INTO stock_log (product_id, change, at) VALUES
    (1, 40, '2025-01-02 09:00:00'),
    (2, 65, '2025-01-02 09:05:00'),
    (3, 120, '2025-01-02 09:10:00'),
    (4, 12, '2025-01-02 09:15:00'),
    (4, -12, '2025-02-14 16:30:00'),
    (5, 7, '2025-03-01 11:00:00'),
    (6, 12, '2025-03-01 11:05:00');

INSERT INTO catalog_pages (id, title, body, picture) VALUES
    (1, 'Mugs and cups', 'Stoneware made in small batches; every glaze is a little different.', x'89504E470D0A1A0A'),
    (2, '  Tea  ', 'Loose-leaf green and black teas, 100 g tins.', NULL),
    (3, 'Lighting ', 'Reading lamps with warm white bulbs.', NULL),
    (4, 'Blankets', '', NULL),
    (5, ' Gift cards', NULL, NULL);
